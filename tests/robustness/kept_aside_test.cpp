// Directory syncs that fail. Keeping aside: the entry is then not known to survive under its new
// name, so it goes back under its own, and nothing is made or saved there. A save: its rename is
// not known to survive until a later sync succeeds.
//
// The fail-sync preload library fails every directory fsync with EIO while the file
// fail-dir-sync exists in the working directory (TESSAN_FAIL_SYNC=dir, TESSAN_FAIL_SYNC_ARM).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "game/world.h"
#include "game/world_lock.h"
#include "temp_dir.h"
#include "test_world.h"
#include "writer_wait.h"

using namespace game;

namespace {

const fs::path CHUNKS = TEST_WORLD_DIR + "/chunks";

void fail_dir_syncs() {
    std::ofstream("fail-dir-sync").put('1');
}

struct Case {
    const char* name;
    size_t size;      // of the file at 0_0.chunk
    bool game_only;   // only as the game meets it, not also by calling the keeping aside itself
    const char* line; // what load_chunk prints
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class FailedDirSync : public InTempDir, public testing::WithParamInterface<Case> {};

} // namespace

// Short: moved aside and back. Long: copied, the copy removed. Either way the file stays as it
// was under its name, alone, and the chunk is never saved over it.
TEST_P(FailedDirSync, LeavesTheChunkFileUntouched) {
    const Case& c = GetParam();
    make_world_dirs();
    std::vector<uint8_t> bytes(c.size);
    for (size_t i = 16; i < bytes.size(); i++) // after chunk (0, 0)'s coordinates
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::string path = (CHUNKS / "0_0.chunk").string();
    write_bytes(path, bytes);
    World world = world_at(TEST_WORLD_DIR); // with its writer, which copies a long file aside
    fail_dir_syncs();

    if (!c.game_only) {
        const KeptAside kept = c.size > CHUNK_FILE_SIZE ? copy_aside(CHUNKS, {0, 0}, path)
                                                        : keep_aside(CHUNKS, {0, 0}, path);
        EXPECT_FALSE(kept.ok);
        EXPECT_EQ(kept.step, FileStep::SYNC_DIR);
        EXPECT_EQ(kept.error, EIO);
    }
    const std::string err = stderr_of([&] {
        get_chunk(world, {0, 0});
        // Kept aside by the writer: its outcome is printed once a frame has polled for it.
        EXPECT_TRUE(wait_until([&] {
            poll_saves(world);
            return world.keeping_aside.empty();
        }));
    });
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    set_tile(world, tree_tile, {1, 1});
    fs::remove("fail-dir-sync");
    stderr_of([&] { finish_saves(world, game::EXIT_PATIENCE); });

    EXPECT_EQ(read_bytes(CHUNKS / "0_0.chunk"), bytes);
    EXPECT_EQ(files_in(CHUNKS), std::vector<std::string>{"0_0.chunk"});
}

INSTANTIATE_TEST_SUITE_P(
    KeptAside, FailedDirSync,
    testing::Values(Case{"short", 100, false,
                         "is damaged (only 100 of 23568 bytes) and could not be kept aside "
                         "(Input/output error); left it untouched"},
                    Case{"long", CHUNK_FILE_SIZE + 5000, false,
                         "could not be copied aside (Input/output error); left it untouched"},
                    Case{"short_on_the_writer", 100, true,
                         "is damaged (only 100 of 23568 bytes) and could not be kept aside "
                         "(Input/output error); left it untouched"},
                    Case{"long_on_the_writer", CHUNK_FILE_SIZE + 5000, true,
                         "could not be copied aside (Input/output error); left it untouched"}),
    [](const testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

// An odd entry under the lock's name goes back there: no fresh lock is made, the game does not
// run on the world, and the entry is as it was.
TEST_F(InTempDir, OddLockEntryStaysWhenItsMoveCannotBeSynced) {
    fs::create_directories(TEST_WORLD_DIR + "/lock");
    fail_dir_syncs();
    const WorldLock lock = lock_world_dir(TEST_WORLD_DIR);
    EXPECT_EQ(lock.status, LockStatus::FAILED);
    EXPECT_EQ(lock.error, EIO);
    EXPECT_TRUE(lock.kept_aside.empty());
    EXPECT_EQ(entry_kind(TEST_WORLD_DIR + "/lock"), "directory");
    EXPECT_EQ(files_in(TEST_WORLD_DIR), std::vector<std::string>{"lock"});
}

// A chunk renamed into place while the directory sync failed, whose next attempts fail before
// their rename (a file-size limit stops their writes): those attempts' batches still sync the
// directory, and once one has, the file holds the change durably and the exit loses nothing.
TEST_F(InWorldDirs, ARenameNotYetSyncedIsSyncedByALaterBatchThatRenamesNothing) {
    const Vec2i c = {0, 0};
    get_chunk(world, c);
    ASSERT_TRUE(wait_saved(world));
    CapturedOutput err;
    fail_dir_syncs();
    set_tile(world, tree_tile, {1, 1}); // renamed into place, its sync failing
    ASSERT_TRUE(wait_until([&] { return save_failures(world, c) >= 1; }));

    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    fs::remove("fail-dir-sync");
    // Two more failures: one whole attempt began after the syncs stopped failing.
    const int failed = save_failures(world, c);
    const bool retried = wait_until([&] { return save_failures(world, c) >= failed + 2; });
    const bool finished = finish_saves(world, std::chrono::milliseconds{0});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    const std::string printed = err.take();

    ASSERT_TRUE(retried);
    EXPECT_TRUE(finished) << printed;
    EXPECT_EQ(printed.find("before exit"), std::string::npos) << printed;
    EXPECT_EQ(read_bytes(CHUNKS / "0_0.chunk").at(16 + 23 * (32 * 1 + 1) + 20), SOLID);
}
