// What the writer reports of failing saves, with flushes that fail by the fail-sync preload
// library (the first three file flushes once the file fail-file-sync exists): one report when
// saves begin to fail, counting the chunks that failed together, and one when every one of them
// is on disk again, counting the failed attempts; none while any of them still fails. game/world
// prints one line for each.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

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
TEST_F(FailingFlushes, ReportsCountChunksAndAttemptsAndWaitForEveryChunk) {
    make_world_dirs();
    World game_world = world_at(TEST_WORLD_DIR);
    start_saving_in_background(game_world);
    const Vec2i a = {0, 0}, b = {1, 0};
    get_chunk(game_world, a);
    get_chunk(game_world, b);
    ASSERT_TRUE(wait_until([&] { return all_saved(game_world); }));
    poll_chunk_writer(*game_world.writer);

    std::ofstream("fail-file-sync").put('1');
    set_tile(game_world, tree_tile, {3, 3});  // chunk a, queued first
    set_tile(game_world, tree_tile, {35, 3}); // chunk b, in the same batch
    std::vector<SaveReport> reports;
    ASSERT_TRUE(wait_until([&] {
        for (const SaveReport& r : poll_chunk_writer(*game_world.writer))
            reports.push_back(r);
        return all_saved(game_world);
    }));
    for (const SaveReport& r : poll_chunk_writer(*game_world.writer))
        reports.push_back(r);

    // FAILING (a, 2 chunks), DURABLE b, DURABLE a, SAVED_AGAIN (2 chunks, 3 attempts).
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0].news, SaveNews::FAILING);
    EXPECT_EQ(reports[0].pos, a);
    EXPECT_EQ(reports[0].chunks, 2);
    EXPECT_EQ(reports[0].result.step, FileStep::FLUSH);
    EXPECT_EQ(reports[1].news, SaveNews::DURABLE);
    EXPECT_EQ(reports[1].pos, b);
    EXPECT_EQ(reports[2].news, SaveNews::DURABLE) << "success said while chunk a still fails";
    EXPECT_EQ(reports[2].pos, a);
    EXPECT_EQ(reports[3].news, SaveNews::SAVED_AGAIN);
    EXPECT_EQ(reports[3].chunks, 2);
    EXPECT_EQ(reports[3].failures, 3);
    EXPECT_TRUE(finish_saves(game_world, game::EXIT_PATIENCE));
}
