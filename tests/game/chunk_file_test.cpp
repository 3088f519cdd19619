// The chunk file format, byte by byte, and what happens to files that are damaged, special,
// briefly unreadable or cannot be written, and to the world lock.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "game/chunk_writer_test_queries.h"
#include "game/world.h"
#include "temp_dir.h"
#include "test_world.h"
#include "writer_wait.h"

using namespace game;

namespace {

// A read-only bind mount of a test killed from outside goes with its process.
[[maybe_unused]] auto* const private_mounts =
    ::testing::AddGlobalTestEnvironment(new PrivateMounts);

// One 23-byte record, built by hand from the layout rather than from the encoder.
std::vector<uint8_t> record(int64_t ax, int64_t ay, Color c, uint8_t type, uint8_t inter,
                            uint8_t kind) {
    std::vector<uint8_t> r;
    for (int64_t v : {ax, ay}) {
        for (int i = 0; i < 8; i++)
            r.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
    }
    for (uint8_t b : {c.r, c.g, c.b, c.a, type, inter, kind})
        r.push_back(b);
    return r;
}

std::vector<uint8_t> expected_generated_file(int64_t cx, int64_t cy) {
    std::vector<uint8_t> bytes;
    for (int64_t v : {cx, cy}) {
        for (int i = 0; i < 8; i++)
            bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
    }
    const auto ground = record(1, 2, {30, 30, 0, 255}, 2, 0, 0);
    const auto tree = record(0, 1, {17, 87, 30, 255}, 1, 1, 1);
    for (int lx = 0; lx < 32; lx++) {
        for (int ly = 0; ly < 32; ly++) {
            const auto& r = (lx == 16 && ly == 16) ? tree : ground;
            bytes.insert(bytes.end(), r.begin(), r.end());
        }
    }
    return bytes;
}

class ChunkFiles : public InWorldDirs {
  protected:
    // Hands the chunk to the writer and waits until it is on disk.
    static void save_now(const Chunk& chunk, World& w) {
        ASSERT_TRUE(save_chunk(chunk, w));
        ASSERT_TRUE(wait_saved(w));
    }
    const fs::path chunks = "data/worlds/test_world/chunks";
};

} // namespace

TEST_F(ChunkFiles, GeneratedChunkMatchesHandBuiltBytes) {
    save_now(generate_chunk({12, 12}), world);
    const auto bytes = read_bytes(chunks / "12_12.chunk");
    ASSERT_EQ(bytes.size(), 23568u);
    const std::vector<uint8_t> head = {0x0C, 0, 0, 0, 0, 0, 0, 0, 0x0C, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));
    const size_t tree_at = 16 + 23 * (32 * 16 + 16);
    EXPECT_EQ(bytes[tree_at + 20], 1); // SOLID
    EXPECT_EQ(bytes, expected_generated_file(12, 12));
}

TEST_F(ChunkFiles, NegativeCoordinatesNameAndEncode) {
    save_now(generate_chunk({-1, 0}), world);
    EXPECT_EQ(files_in(chunks), std::vector<std::string>{"-1_0.chunk"});
    EXPECT_EQ(read_bytes(chunks / "-1_0.chunk"), expected_generated_file(-1, 0));
    EXPECT_EQ(chunk_file_path(world, {-5, -123}), "data/worlds/test_world/chunks/-5_-123.chunk");
}

TEST_F(ChunkFiles, RoundTripKeepsEveryByteAndModeIs0644) {
    Chunk chunk = generate_chunk({3, -9});
    // Values a damaged or future file may hold must survive unchanged.
    chunk.tiles[0][0] = {{-2, 1LL << 40},
                         {1, 2, 3, 4},
                         static_cast<TileType>(200),
                         7,
                         static_cast<InteractionKind>(99)};
    chunk.tiles[31][31] = {};
    save_now(chunk, world);
    const auto first = read_bytes(chunks / "3_-9.chunk");

    const Chunk loaded = load_chunk({3, -9}, world);
    EXPECT_EQ(loaded.pos, chunk.pos);
    uint8_t a[CHUNK_FILE_SIZE], b[CHUNK_FILE_SIZE];
    encode_chunk(chunk, a);
    encode_chunk(loaded, b);
    EXPECT_EQ(0, std::memcmp(a, b, CHUNK_FILE_SIZE));

    save_now(loaded, world); // a second save of an unchanged chunk
    EXPECT_EQ(read_bytes(chunks / "3_-9.chunk"), first);
    EXPECT_EQ(files_in(chunks), std::vector<std::string>{"3_-9.chunk"}); // no temporary left

    struct stat st;
    ASSERT_EQ(::stat((chunks / "3_-9.chunk").c_str(), &st), 0);
    const mode_t umask_now = ::umask(0);
    ::umask(umask_now);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~umask_now);
}

// The whole-record copies against the field-by-field code a big-endian host runs, on bytes no
// generated chunk holds (odd enumerators, negative and huge atlas cells).
TEST(ChunkCodec, RecordCopiesAgreeWithFieldByField) {
    uint8_t image[CHUNK_FILE_SIZE], again[CHUNK_FILE_SIZE];
    std::mt19937 rng(7);
    for (uint8_t& b : image)
        b = static_cast<uint8_t>(rng());
    Chunk chunk;

    decode_chunk(image, chunk);
    encode_chunk_by_field(chunk, again);
    EXPECT_EQ(0, std::memcmp(image, again, CHUNK_FILE_SIZE));

    decode_chunk_by_field(image, chunk);
    encode_chunk(chunk, again);
    EXPECT_EQ(0, std::memcmp(image, again, CHUNK_FILE_SIZE));
}

// The next save keeps only the first bytes, so the whole file is copied aside first.
TEST_F(ChunkFiles, OverLongFileIsCopiedAsideWholeThenItsChunkUsed) {
    auto bytes = expected_generated_file(2, 2);
    bytes.resize(bytes.size() + 100, 0xAB);
    write_bytes(chunks / "2_2.chunk", bytes);
    CapturedOutput captured;
    const Chunk loaded = load_chunk({2, 2}, world);
    ASSERT_TRUE(wait_saved_and_said(world)); // the line comes with the writer's report
    const std::string err = captured.take();
    EXPECT_EQ(loaded.pos, (Vec2i{2, 2}));
    EXPECT_EQ(loaded.tiles[16][16].type, SOLID);
    EXPECT_EQ(read_bytes(chunks / "2_2.damaged-1"), bytes);
    EXPECT_EQ(read_bytes(chunks / "2_2.chunk"), expected_generated_file(2, 2));
    EXPECT_EQ(files_in(chunks), (std::vector<std::string>{"2_2.chunk", "2_2.damaged-1"}));
    EXPECT_NE(err.find("23668 bytes, longer than 23568; kept a copy of it as "
                       "data/worlds/test_world/chunks/2_2.damaged-1"),
              std::string::npos)
        << err;
}

TEST_F(ChunkFiles, MissingFileIsGeneratedAndWrittenSilently) {
    CapturedOutput captured;
    const Chunk chunk = load_chunk({7, 8}, world);
    ASSERT_TRUE(wait_saved_and_said(world));
    EXPECT_EQ(captured.take(), "");
    EXPECT_EQ(chunk.pos, (Vec2i{7, 8}));
    EXPECT_EQ(read_bytes(chunks / "7_8.chunk"), expected_generated_file(7, 8));
}

TEST_F(ChunkFiles, DamagedFilesAreKeptAsideNotOverwritten) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int earlier_copies;
    };
    const Case cases[] = {
        {"empty", {}, 1},
        {"short", std::vector<uint8_t>(23567, 0x5A), 1},
        // No count of copies ends in overwriting one, or the file.
        {"short, after 999 copies", std::vector<uint8_t>(100, 0x5B), 999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(chunks);
        fs::create_directories(chunks);
        write_bytes(chunks / "3_4.chunk", c.bytes);
        for (int n = 1; n <= c.earlier_copies; n++)
            write_bytes(chunks / ("3_4.damaged-" + std::to_string(n)), {1, 2, 3});

        CapturedOutput captured;
        const Chunk chunk = load_chunk({3, 4}, world);
        ASSERT_TRUE(wait_saved_and_said(world));
        const std::string err = captured.take();

        const std::string aside = "3_4.damaged-" + std::to_string(c.earlier_copies + 1);
        EXPECT_EQ(chunk.pos, (Vec2i{3, 4}));
        EXPECT_EQ(read_bytes(chunks / aside), c.bytes);
        EXPECT_EQ(read_bytes(chunks / "3_4.damaged-1"), (std::vector<uint8_t>{1, 2, 3}));
        EXPECT_EQ(read_bytes(chunks / ("3_4.damaged-" + std::to_string(c.earlier_copies))),
                  (std::vector<uint8_t>{1, 2, 3}));
        EXPECT_EQ(read_bytes(chunks / "3_4.chunk"), expected_generated_file(3, 4));
        EXPECT_NE(err.find("3_4.chunk"), std::string::npos) << err;
        EXPECT_NE(err.find(aside), std::string::npos) << err;
    }
}

// A chunk's name holding anything but a regular file: the entry itself is kept aside, whatever
// it points to is never opened, read or written, and nothing blocks on a FIFO.
TEST_F(ChunkFiles, SpecialEntriesAreKeptAsideNeverFollowed) {
    const auto sound = expected_generated_file(0, 0);
    for (const SpecialEntry& c : SPECIAL_ENTRIES) {
        SCOPED_TRACE(c.what);
        fs::remove_all(chunks);
        fs::create_directories(chunks);
        auto outside = sound;
        outside[100] = 0x77;
        write_bytes(SOUND_OUTSIDE, outside);
        c.make(chunks / "0_0.chunk");
        const std::string kind = entry_kind(chunks / "0_0.chunk");

        CapturedOutput captured;
        const Chunk chunk = load_chunk({0, 0}, world);
        ASSERT_TRUE(wait_saved_and_said(world));
        const std::string err = captured.take();

        EXPECT_EQ(entry_kind(chunks / "0_0.damaged-1"), kind);
        EXPECT_EQ(read_bytes(chunks / "0_0.chunk"), sound); // a fresh chunk, in a file of its own
        EXPECT_EQ(chunk.tiles[4][4].type, FOLIAGE);
        EXPECT_EQ(read_bytes(SOUND_OUTSIDE), outside);
        EXPECT_FALSE(fs::exists(fs::symlink_status(NEVER_MADE)));
        EXPECT_NE(err.find("0_0.chunk is damaged (not a regular file); kept it as "),
                  std::string::npos)
            << err;
    }
}

// A leftover temporary of any kind is never written through, never read and never blocks a save.
TEST_F(ChunkFiles, LeftoverTemporariesNeverRedirectOrBlockASave) {
    const auto victim = std::vector<uint8_t>{'k', 'e', 'e', 'p'};
    write_bytes("victim", victim);
    fs::create_symlink(fs::absolute("victim"), chunks / "0_0.tmp");
    fs::create_symlink(fs::absolute("created"), chunks / "1_0.tmp");
    fs::create_directory(chunks / "2_0.tmp");
    ASSERT_EQ(::mkfifo((chunks / "3_0.tmp").c_str(), 0644), 0);
    write_bytes(chunks / "4_0.tmp", {9, 9});
    const auto kinds_before = [&] {
        std::vector<std::string> kinds;
        for (int x = 0; x < 5; x++)
            kinds.push_back(entry_kind(chunks / (std::to_string(x) + "_0.tmp")));
        return kinds;
    };
    const auto before = kinds_before();

    for (int64_t x = 0; x < 5; x++) {
        SCOPED_TRACE(x);
        save_now(generate_chunk({x, 0}), world);
        EXPECT_EQ(read_bytes(chunks / (std::to_string(x) + "_0.chunk")),
                  expected_generated_file(x, 0));
    }
    EXPECT_EQ(kinds_before(), before);
    EXPECT_EQ(read_bytes("victim"), victim);
    EXPECT_FALSE(fs::exists(fs::symlink_status("created")));
    EXPECT_EQ(read_bytes(chunks / "4_0.tmp"), (std::vector<uint8_t>{9, 9}));
    EXPECT_EQ(files_in(chunks).size(), 10u); // the five leftovers, five chunks, no new temporary
}

// Too many open files says nothing about the file's bytes: it stays in place, and the fresh
// chunk shown instead is never saved over it, even once files can be opened again.
TEST_F(ChunkFiles, TransientErrorLeavesTheFileAndNothingIsSavedOverIt) {
    auto bytes = expected_generated_file(3, 4);
    bytes[16 + 23 * (32 * 5 + 5) + 20] = SOLID; // tile (5, 5): only in the file
    write_bytes(chunks / "3_4.chunk", bytes);

    World w = world_at(world.data_path);
    struct rlimit old_limit;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    CapturedOutput captured; // opens its pipe before the limit drops
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    struct rlimit none_left = old_limit;
    none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
    const Tile shown = get_world_tile(w, {3 * 32 + 5, 4 * 32 + 5});
    const bool saved_while_short = set_tile(w, tree_tile, {3 * 32 + 1, 4 * 32 + 1});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);
    const std::string err = captured.take();

    EXPECT_EQ(shown.type, FOLIAGE); // a fresh chunk in memory
    EXPECT_FALSE(saved_while_short);
    EXPECT_NE(err.find("Could not read chunk file data/worlds/test_world/chunks/3_4.chunk (Too "
                       "many open files); left it untouched"),
              std::string::npos)
        << err;
    EXPECT_FALSE(set_tile(w, tree_tile, {3 * 32 + 2, 4 * 32 + 1})); // files open again: still not
    unload_chunk({3, 4}, w);
    EXPECT_EQ(w.chunks.count({3, 4}), 1u); // its changes live in memory only, so it stays
    EXPECT_EQ(get_world_tile(w, {3 * 32 + 2, 4 * 32 + 1}).type, SOLID);
    EXPECT_EQ(read_bytes(chunks / "3_4.chunk"), bytes);
    EXPECT_EQ(files_in(chunks), std::vector<std::string>{"3_4.chunk"});

    // The trees planted there cannot reach the disk: exit says so and fails.
    EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(finish_saves(w, game::EXIT_PATIENCE)); }),
              "Could not save 1 chunk before exit; its change is lost: "
              "data/worlds/test_world/chunks/3_4.chunk\n");
}

// A damaged file that cannot be moved aside stays where it is, and the fresh chunk is never saved
// over it, not even after the directory becomes writable again: neither once the writer's report
// is read, nor in the moment before, when a change saved then waits behind the failed aside.
TEST_F(ChunkFiles, DamagedFileThatCannotBeKeptAsideIsNeverSavedOver) {
    for (const bool change_before_the_report : {false, true}) {
        SCOPED_TRACE(change_before_the_report ? "change saved before the report is read"
                                              : "change made after the report");
        fs::remove_all(chunks);
        fs::create_directories(chunks);
        const std::vector<uint8_t> damaged(100, 0x5C);
        write_bytes(chunks / "0_0.chunk", damaged);
        World w = world_at(world.data_path);
        ReadOnlyDir read_only(chunks);
        if (!read_only.ok()) GTEST_SKIP() << "cannot make a directory read-only here";

        CapturedOutput captured;
        get_chunk(w, {0, 0});
        if (change_before_the_report) {
            // The writer has tried and failed; the frame thread has not read it yet.
            ASSERT_TRUE(wait_until([&] { return TEST_unpolled_reports(*w.writer) > 0; }));
            read_only.undo();
            set_tile(w, tree_tile, {1, 1}); // waits behind the failed aside
        } else {
            ASSERT_TRUE(wait_saved_and_said(w));
            read_only.undo();
            EXPECT_FALSE(set_tile(w, tree_tile, {1, 1}));
        }
        ASSERT_TRUE(wait_saved_and_said(w));
        const std::string err = captured.take();

        EXPECT_NE(err.find("0_0.chunk is damaged (only 100 of 23568 bytes) and could not be kept "
                           "aside"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("left it untouched"), std::string::npos) << err;
        EXPECT_EQ(read_bytes(chunks / "0_0.chunk"), damaged);
        EXPECT_EQ(files_in(chunks), std::vector<std::string>{"0_0.chunk"});
        // The tree lives in memory only, and the exit says it is lost.
        EXPECT_EQ(get_world_tile(w, {1, 1}).type, SOLID);
        EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(finish_saves(w, game::EXIT_PATIENCE)); }),
                  "Could not save 1 chunk before exit; its change is lost: "
                  "data/worlds/test_world/chunks/0_0.chunk\n");
    }
}

// One game per world: another process is refused while this one holds it, this one may lock it
// again, and the lock file is no chunk file.
TEST_F(ChunkFiles, WorldLockHoldsOffOtherProcessesOnly) {
    ASSERT_EQ(lock_world_dir(world.data_path).status, LockStatus::LOCKED);
    EXPECT_EQ(lock_world_dir(world.data_path).status, LockStatus::LOCKED);
    // A fresh process (a fork would share this one's lock): util-linux flock, exit 99 when busy.
    const std::string lock = world.data_path + "/lock";
    const std::string command = "flock --nonblock --conflict-exit-code 99 " + lock + " true";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 99);
    EXPECT_TRUE(fs::is_regular_file(fs::path(world.data_path) / "lock"));
    EXPECT_TRUE(files_in(chunks).empty());
}

// Saving a file named 3_4 under the coordinates it holds would overwrite chunk (5, 6).
TEST_F(ChunkFiles, FileHoldingOtherCoordinatesStaysInItsOwnFile) {
    auto bytes = expected_generated_file(5, 6);
    write_bytes(chunks / "3_4.chunk", bytes);
    const auto other = expected_generated_file(5, 6);
    auto other_marked = other;
    other_marked[100] = 0x77;
    write_bytes(chunks / "5_6.chunk", other_marked);

    World w = world_at(world.data_path);
    const std::string err = stderr_of([&] { get_chunk(w, {3, 4}); });
    Chunk& chunk = get_chunk(w, {3, 4});
    EXPECT_EQ(chunk.pos, (Vec2i{3, 4}));
    EXPECT_NE(err.find("relocated"), std::string::npos) << err;

    set_tile(w, tree_tile, {3 * 32 + 1, 4 * 32 + 1});
    ASSERT_TRUE(wait_saved(w));
    EXPECT_EQ(read_bytes(chunks / "5_6.chunk"), other_marked);
    const auto own = read_bytes(chunks / "3_4.chunk");
    ASSERT_EQ(own.size(), CHUNK_FILE_SIZE);
    EXPECT_EQ(own[0], 3);
    EXPECT_EQ(own[8], 4);
}

// A chunks directory gone while the game runs: the save fails with one line, the change stays in
// memory, and the save lands once the directory is back.
TEST_F(ChunkFiles, FailedWritePrintsAndTheGameGoesOn) {
    World w = world_at(world.data_path);
    get_chunk(w, {0, 0});
    ASSERT_TRUE(wait_saved(w));
    fs::remove_all(chunks);

    CapturedOutput err(STDERR_FILENO), out(STDOUT_FILENO);
    EXPECT_TRUE(set_tile(w, tree_tile, {1, 1})); // handed over, nothing waited for
    ASSERT_TRUE(wait_until([&] {
        poll_saves(w);
        return save_failures(w, {0, 0}) >= 1;
    }));
    EXPECT_EQ(get_world_tile(w, {1, 1}).type, SOLID); // the change is kept in memory
    fs::create_directories(chunks);
    ASSERT_TRUE(wait_until([&] {
        poll_saves(w);
        return all_saved(w);
    }));
    poll_saves(w);
    const std::string printed = err.take();
    EXPECT_EQ(out.take(), "");
    EXPECT_TRUE(printed.starts_with("Could not save chunk data/worlds/test_world/chunks/0_0.chunk "
                                    "(open: No such file or directory); the change is kept in "
                                    "memory and the save retried\nSaved chunk "
                                    "data/worlds/test_world/chunks/0_0.chunk after "))
        << printed;
    EXPECT_EQ(read_bytes(chunks / "0_0.chunk").at(16 + 23 * (32 * 1 + 1) + 20), SOLID);
}
