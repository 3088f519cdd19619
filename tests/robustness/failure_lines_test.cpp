// The lines about failing saves, with flushes that fail by the fail-sync preload library (the
// first three file flushes once the file fail-file-sync exists): one line when saves begin to
// fail, counting the chunks that failed together, and one when every one of them is on disk
// again, counting the failed attempts; none while any of them is still failing.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "game/world.h"
#include "temp_dir.h"
#include "test_world.h"
#include "writer_wait.h"

using namespace game;

namespace {
class FailingFlushes : public InTempDir {};
} // namespace

// Both chunks fail in their first batch; in the next one the first fails again while the second
// lands, and only once the first lands too do the saves count as succeeding again.
TEST_F(FailingFlushes, LinesCountChunksAndAttemptsAndWaitForEveryChunk) {
    make_world_dirs();
    World game_world = world_at(TEST_WORLD_DIR);
    start_saving_in_background(game_world);
    get_chunk(game_world, {0, 0});
    get_chunk(game_world, {1, 0});
    ASSERT_TRUE(wait_until([&] { return all_saved(game_world); }));

    std::ofstream("fail-file-sync").put('1');
    testing::internal::CaptureStderr();
    set_tile(game_world, tree_tile, {3, 3});  // chunk (0, 0), queued first
    set_tile(game_world, tree_tile, {35, 3}); // chunk (1, 0), in the same batch
    const bool saved = wait_until([&] {
        poll_saves(game_world);
        return all_saved(game_world);
    });
    poll_saves(game_world);
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(saved);
    EXPECT_EQ(printed, "Could not save 2 chunks, " + chunk_file_path(game_world, {0, 0}) +
                           " the first (flush: Input/output error); the changes are kept in "
                           "memory and the saves retried\n"
                           "Saved the 2 chunks after 3 failed attempts\n");
    EXPECT_TRUE(finish_saves(game_world, true));
}
