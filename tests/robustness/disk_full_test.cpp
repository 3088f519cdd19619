// Saving chunks into a directory that runs out of room: a failing save leaves the previous file
// byte for byte, keeps the change in memory and is retried until room returns, and the error
// output gets one line when saves start failing and one when they succeed again, however long
// the walk.
//
// Room runs out in two ways. As root, the world lives on a small tmpfs that a filler file fills
// up, mounted in the test process's own mount namespace (skipped when mounting is not possible).
// Everywhere, a file-size limit (RLIMIT_FSIZE with SIGXFSZ ignored) caps how large the temporary
// file may grow.
//
// Sections: fixture | saves | damaged files | unloading | the background writer
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "captured_output.h"
#include "game/player.h"
#include "game/world.h"
#include "temp_dir.h"
#include "test_world.h"
#include "writer_wait.h"

namespace fs = std::filesystem;
using namespace game;

namespace {

// ---- Fixture ----------------------------------------------------------------------------------

// The tmpfs of a test killed from outside goes with its process.
[[maybe_unused]] auto* const private_mounts =
    ::testing::AddGlobalTestEnvironment(new PrivateMounts);

enum class Limit { Tmpfs, FileSize };

void PrintTo(Limit limit, std::ostream* os) {
    *os << (limit == Limit::Tmpfs ? "tmpfs" : "file-size limit");
}

constexpr size_t PAGE = 4096;

class DiskFull : public ::testing::TestWithParam<Limit> {
  protected:
    void SetUp() override {
        root_ = make_temp_dir("tessan-full");
        ASSERT_FALSE(root_.empty());
        if (GetParam() == Limit::Tmpfs) {
            if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
            if (!mounts_are_private())
                GTEST_SKIP()
                    << "no mount namespace of the test's own, which the tmpfs would outlive";
            if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=512k,nr_inodes=64") != 0)
                GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
            mounted_ = true;
        }
        world = world_at((root_ / TEST_WORLD_DIR).string());
        fs::create_directories(chunks_dir_path(world));
    }

    void TearDown() override {
        world.writer.reset(); // before the tmpfs goes
        give_room_back();
        if (mounted_ && ::umount(root_.c_str()) != 0) ::umount2(root_.c_str(), MNT_DETACH);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Leaves room for `bytes` more in the next file written: whole pages on the tmpfs, exact
    // bytes under the file-size limit.
    void leave_room(size_t bytes) {
        if (GetParam() == Limit::Tmpfs) {
            const int fd = ::open((root_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            static const char block[65536] = {};
            while (::write(fd, block, sizeof block) > 0) {
            }
            const off_t full = ::lseek(fd, 0, SEEK_END);
            const auto pages = static_cast<off_t>(bytes / PAGE * PAGE);
            ASSERT_GE(full, pages);
            ASSERT_EQ(::ftruncate(fd, full - pages), 0);
            ::close(fd);
            struct statvfs vfs;
            ASSERT_EQ(::statvfs(root_.c_str(), &vfs), 0);
            ASSERT_EQ(vfs.f_bavail * vfs.f_frsize, static_cast<size_t>(pages));
        } else {
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit_), 0);
            old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit small = saved_limit_;
            small.rlim_cur = bytes;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
            limited_ = true;
        }
    }

    // Takes every free inode, so the temporary file cannot even be created.
    void use_up_inodes() {
        for (int i = 0; i < 1000; i++) {
            const int fd = ::open((root_ / ("inode-" + std::to_string(i))).c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0) {
                ASSERT_EQ(errno, ENOSPC);
                return;
            }
            ::close(fd);
        }
        FAIL() << "the tmpfs never ran out of inodes";
    }

    void give_room_back() {
        if (limited_) {
            ::setrlimit(RLIMIT_FSIZE, &saved_limit_);
            std::signal(SIGXFSZ, old_handler_);
            limited_ = false;
        }
        if (mounted_) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(root_, ec)) {
                const std::string name = entry.path().filename();
                if (name == "filler" || name.rfind("inode-", 0) == 0) fs::remove(entry.path(), ec);
            }
        }
    }

    // What a write past the limit fails with.
    int full_disk_errno() const { return GetParam() == Limit::Tmpfs ? ENOSPC : EFBIG; }

    // The line the writer's first failure to save chunk c prints: at `step`, when the disk is
    // full.
    std::string failing_line(Vec2i c, const char* step = "write") const {
        return "Could not save chunk " + chunk_file_path(world, c) + " (" + step + ": " +
               std::strerror(full_disk_errno()) +
               "); the change is kept in memory and the save retried";
    }
    std::string saved_again_start(Vec2i c) const {
        return "Saved chunk " + chunk_file_path(world, c) + " after ";
    }

    // The writer has tried chunk c and failed, and its line is printed.
    bool failed_once(Vec2i c) {
        return wait_until([&] {
            poll_saves(world);
            return save_failures(world, c) >= 1;
        });
    }
    // Every save has landed, and the line saying so is printed.
    bool landed() {
        const bool done = wait_until([&] {
            poll_saves(world);
            return all_saved(world);
        });
        poll_saves(world);
        return done;
    }

    // Fills the disk, sets `tile` at (10, 10), in chunk (0, 0) whose file is saved, and exits: the
    // exit fails with the line that names the chunk as lost, and the file keeps its bytes.
    void expect_exit_loses_change_to(const Tile& tile) {
        const std::string path = chunk_file_path(world, {0, 0});
        const auto before = read_bytes(path);
        leave_room(0);
        CapturedOutput err;
        EXPECT_TRUE(set_tile(world, tile, {10, 10}));
        const bool finished = finish_saves(world, game::EXIT_PATIENCE);
        const std::string printed = err.take();
        give_room_back();

        EXPECT_FALSE(finished);
        EXPECT_NE(
            printed.find("Could not save 1 chunk before exit; its change is lost: " + path + "\n"),
            std::string::npos)
            << printed;
        EXPECT_EQ(read_bytes(path), before);
    }

    std::vector<std::string> files() const { return files_in(chunks_dir_path(world)); }

    Chunk reloaded(Vec2i c) const {
        World fresh = world_at(world.data_path);
        return load_chunk(c, fresh);
    }

    fs::path root_;
    bool mounted_ = false;
    bool limited_ = false;
    struct rlimit saved_limit_ = {};
    void (*old_handler_)(int) = SIG_DFL;
    World world;
};

} // namespace

// ---- Saves ------------------------------------------------------------------------------------

// Room for none, part or all of the file: a save that does not fit leaves the previous file as it
// was while it fails, the next change joins it in memory, and both land once room returns.
TEST_P(DiskFull, SaveFailsCleanlyAndLandsOnceRoomReturns) {
    const struct {
        size_t room;
        bool fits;
    } cases[] = {
        {0, false},
        {PAGE, false},
        {5 * PAGE, false},
        {CHUNK_FILE_SIZE - 1, false}, // one byte short under the limit, 5 pages on the tmpfs
        {6 * PAGE, true},
    };
    const Vec2i c = {-2, 3};
    const Vec2i changed = {c.x * 32 + 5, c.y * 32 + 7};
    for (const auto& k : cases) {
        SCOPED_TRACE("room " + std::to_string(k.room));
        world.chunks.clear();
        fs::remove_all(chunks_dir_path(world));
        fs::create_directories(chunks_dir_path(world));
        get_chunk(world, c); // generated and written while there is room
        ASSERT_TRUE(wait_saved(world));
        const auto before = read_bytes(chunk_file_path(world, c));
        ASSERT_EQ(before.size(), CHUNK_FILE_SIZE);

        leave_room(k.room);
        CapturedOutput err;
        EXPECT_TRUE(set_tile(world, tree_tile, changed)); // handed over, nothing waited for
        if (!k.fits) {
            ASSERT_TRUE(failed_once(c));
            EXPECT_EQ(read_bytes(chunk_file_path(world, c)), before);
            // The next change is saved together with the one still only in memory.
            EXPECT_TRUE(set_tile(world, tree_tile, {changed.x + 1, changed.y}));
            give_room_back();
        }
        ASSERT_TRUE(landed());
        give_room_back();
        const auto lines = lines_of(err.take());

        EXPECT_EQ(files(), std::vector<std::string>{"-2_3.chunk"}); // no temporary left
        EXPECT_EQ(reloaded(c).tiles[5][7].type, SOLID);
        if (!k.fits) {
            EXPECT_EQ(reloaded(c).tiles[6][7].type, SOLID);
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0], failing_line(c));
            EXPECT_TRUE(lines[1].starts_with(saved_again_start(c))) << lines[1];
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

// Only a file system runs out of inodes: the temporary cannot even be created.
class DiskFullOfFiles : public DiskFull {};

TEST_P(DiskFullOfFiles, NoInodeLeftForTheTemporaryFile) {
    get_chunk(world, {0, 0});
    ASSERT_TRUE(wait_saved(world));
    const auto before = read_bytes(chunk_file_path(world, {0, 0}));

    use_up_inodes();
    CapturedOutput err;
    EXPECT_TRUE(set_tile(world, tree_tile, {1, 1}));
    ASSERT_TRUE(failed_once({0, 0}));
    EXPECT_EQ(read_bytes(chunk_file_path(world, {0, 0})), before);
    give_room_back();
    ASSERT_TRUE(landed());
    const auto lines = lines_of(err.take());

    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], failing_line({0, 0}, "open"));
    EXPECT_EQ(reloaded({0, 0}).tiles[1][1].type, SOLID);
}

// ---- Damaged files ----------------------------------------------------------------------------

// Keeping a file aside is a rename, which needs no room, so it happens even on a full disk; only
// the fresh chunk that replaces it waits in memory.
TEST_P(DiskFull, DamagedFileIsKeptAsideWhenTheFreshChunkCannotBeWritten) {
    const std::vector<uint8_t> damaged(1000, 0xA5);
    write_bytes(chunk_file_path(world, {4, -4}), damaged);

    leave_room(0);
    CapturedOutput err;
    const Tile& tree = get_world_tile(world, {4 * 32 + 16, -4 * 32 + 16});
    EXPECT_EQ(tree.type, SOLID); // a generated chunk took its place in memory
    ASSERT_TRUE(failed_once({4, -4}));
    EXPECT_EQ(read_bytes(chunk_damaged_path(world, {4, -4}, 1)), damaged);
    EXPECT_FALSE(fs::exists(chunk_file_path(world, {4, -4})));
    ASSERT_TRUE(set_tile(world, nothing_tile, {4 * 32, -4 * 32}));
    give_room_back();
    ASSERT_TRUE(landed());
    const std::string printed = err.take();

    EXPECT_NE(printed.find("kept it as " + chunk_damaged_path(world, {4, -4}, 1)),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find(failing_line({4, -4})), std::string::npos) << printed;
    EXPECT_EQ(files(), (std::vector<std::string>{"4_-4.chunk", "4_-4.damaged-1"}));
    EXPECT_EQ(read_bytes(chunk_damaged_path(world, {4, -4}, 1)), damaged);
    EXPECT_EQ(reloaded({4, -4}).tiles[16][16].type, SOLID);
}

// ---- Unloading --------------------------------------------------------------------------------

// Chunks are dropped as the player walks away. One whose save keeps failing is dropped too: the
// writer keeps its image, a lookup shows it, and it lands once room returns.
TEST_P(DiskFull, ChunkDroppedWhileItsSaveFailsKeepsItsChange) {
    const Vec2i c = {1, 0};
    get_chunk(world, c);
    ASSERT_TRUE(wait_saved(world));
    const auto before = read_bytes(chunk_file_path(world, c));

    leave_room(0);
    CapturedOutput err;
    EXPECT_TRUE(set_tile(world, tree_tile, {32 + 3, 3}));
    unload_chunk(c, world);
    EXPECT_EQ(world.chunks.count(c), 0u);
    ASSERT_TRUE(failed_once(c));
    EXPECT_EQ(read_bytes(chunk_file_path(world, c)), before);
    EXPECT_EQ(get_world_tile(world, {32 + 3, 3}).type, SOLID); // the image still waiting
    unload_chunk(c, world);
    give_room_back();
    ASSERT_TRUE(landed());
    err.take();

    EXPECT_EQ(reloaded(c).tiles[3][3].type, SOLID);
    EXPECT_TRUE(finish_saves(world, game::EXIT_PATIENCE));
}

// ---- The background writer --------------------------------------------------------------------

TEST_P(DiskFull, WriterRetriesAFailingSaveUntilRoomReturns) {
    const Vec2i c = {-2, 3};
    const Vec2i changed = {c.x * 32 + 5, c.y * 32 + 7};
    get_chunk(world, c);
    ASSERT_TRUE(wait_until([&] { return all_saved(world); }));
    const auto before = read_bytes(chunk_file_path(world, c));

    leave_room(0);
    CapturedOutput err;
    EXPECT_TRUE(set_tile(world, tree_tile, changed)); // handed over, nothing waited for
    // Failed, paused, failed again, twice: retried, and still pending.
    ASSERT_TRUE(wait_until([&] {
        poll_saves(world);
        return save_failures(world, c) >= 3;
    }));
    const int failed = save_failures(world, c);
    EXPECT_EQ(read_bytes(chunk_file_path(world, c)), before);
    give_room_back();
    ASSERT_TRUE(wait_until([&] { return all_saved(world); }));
    poll_saves(world);
    const std::string printed = err.take();

    EXPECT_EQ(reloaded(c).tiles[5][7].type, SOLID);
    EXPECT_EQ(files(), std::vector<std::string>{"-2_3.chunk"}); // no temporary left
    // One line when the saves began to fail, one when they succeeded again; none per attempt.
    const auto lines = lines_of(printed);
    ASSERT_EQ(lines.size(), 2u) << printed;
    EXPECT_EQ(lines[0], failing_line(c));
    const std::string saved = "Saved chunk " + chunk_file_path(world, c) + " after ";
    ASSERT_TRUE(lines[1].starts_with(saved)) << lines[1];
    // The attempts that failed: those seen, and at most the one under way as room returned (the
    // next pause is 400 ms or more).
    const int attempts = std::atoi(lines[1].c_str() + saved.size());
    EXPECT_GE(attempts, failed) << lines[1];
    EXPECT_LE(attempts, failed + 1) << lines[1];
    EXPECT_TRUE(finish_saves(world, game::EXIT_PATIENCE));
}

// The game's exit status is finish_saves': a change still unwritten when the window closes fails
// it, with a line naming the chunk, and the file keeps its old bytes.
TEST_P(DiskFull, ExitFailsWhenAChangeCannotBeWritten) {
    get_chunk(world, {0, 0});
    ASSERT_TRUE(wait_until([&] { return all_saved(world); }));
    expect_exit_loses_change_to(tree_tile);
    EXPECT_EQ(files(), std::vector<std::string>{"0_0.chunk"}); // no temporary left
}

// The exit flush tries a failing save again, EXIT_ATTEMPTS times from its start, with pauses
// between the attempts (100, 200, 400 and 800 ms), before it gives the save up.
TEST_P(DiskFull, ExitFlushRetriesAtAPaceBeforeItGivesUp) {
    const Vec2i c = {0, 0};
    get_chunk(world, c);
    ASSERT_TRUE(wait_until([&] { return all_saved(world); }));
    leave_room(0);
    CapturedOutput err;
    set_tile(world, tree_tile, {10, 10});
    ASSERT_TRUE(wait_until([&] { return save_failures(world, c) >= 1; }));
    const int before = save_failures(world, c);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(flush_chunk_writer(*world.writer, WAIT_FOREVER));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(save_failures(world, c) - before, EXIT_ATTEMPTS);
    EXPECT_GE(took, std::chrono::milliseconds(1400)) << "the retries were not paced";
    EXPECT_FALSE(finish_saves(world, game::EXIT_PATIENCE));
}

// Undoing a saved change leaves the chunk as generated, but its file holds the change: the undo
// that cannot be written is lost too, and said so.
TEST_P(DiskFull, ExitFailsWhenAnUndoCannotBeWritten) {
    const Tile generated = get_chunk(world, {0, 0}).tiles[10][10];
    EXPECT_TRUE(set_tile(world, tree_tile, {10, 10}));
    ASSERT_TRUE(wait_until([&] { return all_saved(world); }));
    expect_exit_loses_change_to(generated);
}

// Walking on a full disk used to print a line per stuck chunk, then one per chunk saved again.
// Now the whole episode prints one line when the saves begin to fail, however many chunks,
// steps and retries follow, and one when every one of them has landed once room returns.
TEST_P(DiskFull, LongWalkOnAFullDiskPrintsOneLinePerEpisode) {
    constexpr float STEP = 16;
    Player player = {};
    player.position = {31 * STEP, 10 * STEP}; // beside the border of chunks (0, 0) and (1, 0)
    player_update_chunks(player, world);
    ASSERT_TRUE(wait_until([&] { return all_saved(world); }));

    leave_room(0);
    CapturedOutput err;
    std::set<std::pair<int64_t, int64_t>> touched;
    const auto step = [&](float dx) {
        player.position.x += dx * STEP;
        player_update_chunks(player, world);
        poll_saves(world);
        const Vec2i c = world_pos_to_chunk_pos(get_player_grid_position(player));
        for (int64_t x = c.x - 1; x <= c.x + 1; x++) {
            for (int64_t y = c.y - 1; y <= c.y + 1; y++)
                touched.insert({x, y});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // so retries come due
    };
    int steps = 0;
    for (; steps < 800; steps++) // back and forth across one border
        step(steps % 2 == 0 ? 1 : -1);
    for (; steps < 800 + 64; steps++) // then two more borders, as much as the tmpfs holds
        step(1);
    ASSERT_TRUE(wait_until([&] {
        poll_saves(world);
        for (const Vec2i c : unsaved_chunks(world)) {
            if (save_failures(world, c) < 1) return false;
        }
        return true;
    }));
    const auto failing = lines_of(err.take());

    const std::vector<Vec2i> stuck = unsaved_chunks(world);
    EXPECT_GE(stuck.size(), 12u);
    EXPECT_LE(stuck.size(), touched.size());
    ASSERT_EQ(failing.size(), 1u) << "over " << steps << " steps";
    EXPECT_TRUE(failing[0].starts_with("Could not save ")) << failing[0];
    EXPECT_NE(failing[0].find("(write: " + std::string(std::strerror(full_disk_errno())) + ")"),
              std::string::npos)
        << failing[0];

    give_room_back();
    CapturedOutput after;
    EXPECT_TRUE(finish_saves(world, game::EXIT_PATIENCE));
    const auto saved = lines_of(after.take());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(saved[0].starts_with("Saved the ")) << saved[0];
    for (const Vec2i c : stuck)
        EXPECT_TRUE(fs::exists(chunk_file_path(world, c))) << c.x << "_" << c.y;
}

INSTANTIATE_TEST_SUITE_P(, DiskFullOfFiles, ::testing::Values(Limit::Tmpfs),
                         [](const ::testing::TestParamInfo<Limit>&) { return "Tmpfs"; });
INSTANTIATE_TEST_SUITE_P(, DiskFull, ::testing::Values(Limit::Tmpfs, Limit::FileSize),
                         [](const ::testing::TestParamInfo<Limit>& p) {
                             return p.param == Limit::Tmpfs ? "Tmpfs" : "FileSizeLimit";
                         });
