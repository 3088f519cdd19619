// What the writer reports of failing saves, with flushes that fail by the fail-sync preload
// library (the first three file flushes once the file fail-file-sync exists), or renames that fail
// while a directory stands under a chunk's name: one report when saves begin to fail, and one when
// every chunk that failed is on disk again, counting them and the failed attempts; none while any
// of them still fails. game/world prints one line for each.
#include <gtest/gtest.h>

#include <filesystem>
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

// Chunk a fails, then chunk b in a batch of its own while a waits for its retry, then b lands
// while a still fails: that batch holds no failure, yet the saves are not succeeding again until
// a lands too, and then the episode counts both chunks.
TEST_F(InWorldDirs, SavedAgainWaitsForAChunkThatFailedInAnEarlierBatch) {
    const Vec2i a = {0, 0}, b = {1, 0};
    get_chunk(world, a);
    get_chunk(world, b);
    ASSERT_TRUE(wait_saved(world));
    poll_chunk_writer(*world.writer);
    std::vector<SaveReport> reports;
    const auto until = [&](auto done) {
        return wait_until([&] {
            for (const SaveReport& r : poll_chunk_writer(*world.writer))
                reports.push_back(r);
            return done();
        });
    };
    // A rename over a directory fails, and only that chunk's.
    const auto block = [&](Vec2i c) {
        fs::remove(chunk_file_path(world, c));
        fs::create_directory(chunk_file_path(world, c));
    };
    const auto unblock = [&](Vec2i c) { fs::remove(chunk_file_path(world, c)); };

    block(a);
    set_tile(world, tree_tile, {3, 3});
    ASSERT_TRUE(until([&] { return save_failures(world, a) >= 1; }));
    block(b);
    set_tile(world, tree_tile, {35, 3});
    ASSERT_TRUE(until([&] { return save_failures(world, b) >= 1; }));
    const int b_failed = save_failures(world, b);
    unblock(b);
    ASSERT_TRUE(until([&] { return save_failures(world, b) < 0; }));
    const int a_failed = save_failures(world, a);
    unblock(a);
    ASSERT_TRUE(until([&] { return all_saved(world); }));
    until([] { return true; });

    std::vector<SaveNews> news;
    for (const SaveReport& r : reports)
        news.push_back(r.news);
    ASSERT_EQ(news, (std::vector<SaveNews>{SaveNews::FAILING, SaveNews::DURABLE, SaveNews::DURABLE,
                                           SaveNews::SAVED_AGAIN}))
        << "success said while a chunk of an earlier batch still fails";
    EXPECT_EQ(reports[0].pos, a);
    EXPECT_EQ(reports[0].result.step, FileStep::RENAME);
    EXPECT_EQ(reports[1].pos, b);
    EXPECT_EQ(reports[2].pos, a);
    EXPECT_EQ(reports[3].pos, a);
    EXPECT_EQ(reports[3].chunks, 2);
    // Every failed attempt, and at most one more of a's under way as it was let go.
    EXPECT_GE(reports[3].failures, a_failed + b_failed);
    EXPECT_LE(reports[3].failures, a_failed + b_failed + 1);
    EXPECT_EQ(read_bytes(chunk_file_path(world, a)).at(16 + 23 * (32 * 3 + 3) + 20), SOLID);
}
