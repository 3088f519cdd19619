// Movement, cooldown, collision, planting, the camera, chunk streaming and the actions, driven
// frame by frame through the scripted keyboard and clock.
#include <gtest/gtest.h>

#include "game_fixture.h"

using namespace game;

using Movement = GameTest;

TEST_F(Movement, StartState) {
    EXPECT_EQ(tile_of_player(), (Vec2i{10, 10}));
    EXPECT_EQ(test_player.mode, INTERACT);
    // The offset is half of the fixture's 1280 x 720 window before any frame has run. The target
    // is checked after one update: 10 * 16 + 8 = 168.
    EXPECT_EQ(test_player.camera.offset.x, 640.0f);
    EXPECT_EQ(test_player.camera.offset.y, 360.0f);
    EXPECT_EQ(test_player.camera.zoom, 3.0f);
    frame();
    EXPECT_EQ(test_player.camera.target.x, 168.0f); // centre of the player's tile
    EXPECT_EQ(test_player.camera.target.y, 168.0f);
}

TEST_F(Movement, CooldownEndsOnFirstFrameNotPositive) {
    // A step sets the timer to 0.2 and each later frame takes its frame time off; the next step
    // comes once nothing positive is left. With 0.07 the timer reads 0.13, 0.06, then -0.01, so
    // the third frame steps. With 0.2 it reaches exactly 0 on the first.
    const struct {
        float frame_time;
        int frames_to_next_step;
    } cases[] = {{0.2f, 1}, {0.15f, 2}, {0.07f, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame_time);
        place_player({10, 10});
        test_player.move_timer = 0;
        test_set_frame_time(c.frame_time);
        // Held across all the frames rather than tapped, so the cooldown alone decides when the
        // next step comes.
        test_key_down(KEY_D);
        frame();
        EXPECT_EQ(tile_of_player(), (Vec2i{11, 10}));
        EXPECT_FLOAT_EQ(test_player.move_timer, 0.2f);
        for (int i = 1; i < c.frames_to_next_step; i++) {
            frame();
            EXPECT_EQ(tile_of_player(), (Vec2i{11, 10})) << "frame " << i;
        }
        frame();
        EXPECT_EQ(tile_of_player(), (Vec2i{12, 10}));
        test_key_up(KEY_D);
    }
}

// One probe position gathers the shift of each held key, even a refused one, while the player
// takes only the shifts that were allowed. With a tree at (11, 10), D moves the probe there and is
// refused; W moves it on to (11, 9), which is free, so the player goes from (10, 10) to (10, 9).
TEST_F(Movement, KeyCombinationsUseTheAccumulatingProbe) {
    const struct {
        const char* what;
        std::vector<int> keys;
        std::vector<Vec2i> trees;
        Vec2i end;
    } cases[] = {
        {"D and A step right, then back", {KEY_D, KEY_A}, {}, {10, 10}},
        {"D and W move diagonally", {KEY_D, KEY_W}, {}, {11, 9}},
        {"D blocked, W tested at the diagonal", {KEY_D, KEY_W}, {{11, 10}}, {10, 9}},
        // A fresh probe per key would refuse W here, testing (10, 9); in the next row, taken
        // from the starting tile, it would walk the player onto the tree at (11, 9).
        {"D blocked, W tests only the diagonal", {KEY_D, KEY_W}, {{11, 10}, {10, 9}}, {10, 9}},
        {"D steps, W refused at the diagonal", {KEY_D, KEY_W}, {{11, 9}}, {11, 10}},
        {"W and S step up, then back", {KEY_W, KEY_S}, {}, {10, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        place_player({10, 10});
        test_player.move_timer = 0;
        // The world lives on from row to row, so the trees of the row before have to be cleared
        // first.
        for (Vec2i t : {Vec2i{11, 10}, Vec2i{11, 9}, Vec2i{10, 9}})
            set_tile(test_world, nothing_tile, t);
        for (Vec2i t : c.trees)
            set_tile(test_world, tree_tile, t);
        for (int k : c.keys)
            test_key_down(k);
        frame();
        test_release_all_keys();
        EXPECT_EQ(tile_of_player(), c.end);
        // The cooldown starts even when two steps cancel out and the player ends where it began.
        EXPECT_FLOAT_EQ(test_player.move_timer, 0.2f);
        EXPECT_EQ(loaded_keys(), block_around({0, 0})); // the neighbourhood was refreshed
    }
}

TEST_F(Movement, PlantedTreeLetsThePlayerLeaveButNotReturn) {
    frame_with({KEY_SPACE});
    EXPECT_TRUE(will_collide(test_world, {10, 10}));
    // Chunks are saved in the background; waiting here makes the next check one of the file's
    // contents.
    ASSERT_TRUE(wait_saved(test_world));
    EXPECT_EQ(load_chunk({0, 0}, test_world).tiles[10][10].type, SOLID); // in its file

    // A frame of 0.25 s outlasts the 0.2 s cooldown, so both A presses are really tried and only
    // the tree can stop them.
    test_set_frame_time(0.25f);
    frame_with({KEY_D});
    EXPECT_EQ(tile_of_player(), (Vec2i{11, 10}));
    frame_with({KEY_A});
    frame_with({KEY_A});
    EXPECT_EQ(tile_of_player(), (Vec2i{11, 10}));
}

TEST_F(Movement, PlantingIgnoresTheCooldown) {
    frame_with({KEY_D});
    // Secures the premise: about 0.18 s of cooldown is still left when SPACE is pressed on the
    // next frame.
    ASSERT_GT(test_player.move_timer, 0);
    frame_with({KEY_SPACE});
    EXPECT_TRUE(will_collide(test_world, {11, 10}));
}

TEST_F(Movement, CrossingIntoChunkOneZeroStreamsTheEdges) {
    place_player({31, 10});
    // place_player only sets the position, so the block around the starting chunk has to be loaded
    // by hand.
    player_update_chunks(test_player, test_world);
    ASSERT_EQ(loaded_keys(), block_around({0, 0}));
    ASSERT_TRUE(wait_saved(test_world));
    // With the old files gone, a file found later must have been written by the crossing. The wait
    // above has to come first, or a save still pending could put a file back.
    for (Vec2i c : block_around({0, 0}))
        fs::remove(chunk_file(c));

    // Tile 32 is the first of chunk 1, so the loaded columns change from -1..1 to 0..2: column 2
    // comes in and column -1 goes out.
    frame_with({KEY_D});
    EXPECT_EQ(tile_of_player(), (Vec2i{32, 10}));
    EXPECT_EQ(loaded_keys(), block_around({1, 0}));
    ASSERT_TRUE(wait_saved(test_world));
    for (Vec2i c : {Vec2i{2, -1}, Vec2i{2, 0}, Vec2i{2, 1}})
        EXPECT_TRUE(fs::exists(chunk_file(c)));
    // Dropped chunks are written on their way out; staying ones are not rewritten.
    for (Vec2i c : {Vec2i{-1, -1}, Vec2i{-1, 0}, Vec2i{-1, 1}})
        EXPECT_TRUE(fs::exists(chunk_file(c)));
    EXPECT_FALSE(fs::exists(chunk_file({0, 0})));
}

TEST_F(Movement, NegativeCoordinatesBehaveLikePositiveOnes) {
    place_player({0, 16});
    frame_with({KEY_A});
    EXPECT_EQ(tile_of_player(), (Vec2i{-1, 16}));
    EXPECT_EQ(test_world.chunks.count({-1, 0}), 1u);

    place_player({-15, 16});
    // Without this reset the cooldown from the first step would hold the player still, and the
    // check below would pass without the tree having blocked anything.
    test_player.move_timer = 0;
    frame_with({KEY_A}); // the tree of chunk (-1, 0) stands at world tile (-16, 16)
    EXPECT_EQ(tile_of_player(), (Vec2i{-15, 16}));
}

// One update has to bring the offset to half the new window, 800 / 2 and 600 / 2, or a frame would
// be drawn off centre.
TEST_F(Movement, ResizeRecentresTheCameraInTheSameFrame) {
    test_resize_window(800, 600);
    frame();
    EXPECT_EQ(test_player.camera.offset.x, 400.0f);
    EXPECT_EQ(test_player.camera.offset.y, 300.0f);
}

// ---- Actions ----------------------------------------------------------------------------------

using Actions = GameTest;

// Each arrow with a tree on its own side only, so an arrow that looks the wrong way finds
// ground and collects nothing.
TEST_F(Actions, CollectingATreeWritesItsChunkAndPrints) {
    const struct {
        int arrow;
        Vec2i tree;
        int step_key;
        const char* line;
    } cases[] = {
        {KEY_UP, {10, 9}, KEY_W, "Collected Tree from Vec2i{x = 10, y = 9}\n"},
        {KEY_DOWN, {10, 11}, KEY_S, "Collected Tree from Vec2i{x = 10, y = 11}\n"},
        {KEY_LEFT, {9, 10}, KEY_A, "Collected Tree from Vec2i{x = 9, y = 10}\n"},
        {KEY_RIGHT, {11, 10}, KEY_D, "Collected Tree from Vec2i{x = 11, y = 10}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        place_player({10, 10});
        test_player.move_timer = 0;
        for (Vec2i side : {Vec2i{10, 9}, Vec2i{10, 11}, Vec2i{9, 10}, Vec2i{11, 10}})
            set_tile(test_world, nothing_tile, side);
        set_tile(test_world, tree_tile, c.tree);
        EXPECT_EQ(stdout_of([&] { frame_with({c.arrow}); }), c.line);
        EXPECT_EQ(load_chunk({0, 0}, test_world).tiles[c.tree.x][c.tree.y].type, FOLIAGE);
        // This is the very next frame, so the step shows both that the tile no longer blocks and
        // that collecting started no cooldown.
        frame_with({c.step_key});
        EXPECT_EQ(tile_of_player(), c.tree);
    }
}

TEST_F(Actions, OtherTargetsAndModesChangeNothing) {
    // Differs from an ordinary tree in this flag alone, so the flag must be what prevents the
    // collecting.
    Tile locked_tree = tree_tile;
    locked_tree.interactable = 0;
    const struct {
        const char* what;
        InteractMode mode;
        Tile target;
    } cases[] = {
        {"ground", INTERACT, nothing_tile},
        {"tree that is not interactable", INTERACT, locked_tree},
        {"attack on a tree", ATTACK, tree_tile},
        {"steal on a tree", STEAL, tree_tile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_tile(test_world, c.target, {11, 10});
        // set_tile itself causes a write, so the file is read for comparison only once that write
        // is done. The second wait below gives a write caused by the arrow time to show up.
        ASSERT_TRUE(wait_saved(test_world));
        const auto file_before = read_bytes(chunk_file({0, 0}));
        test_player.mode = c.mode;
        EXPECT_EQ(stdout_of([&] { frame_with({KEY_RIGHT}); }), "");
        EXPECT_EQ(get_world_tile(test_world, {11, 10}).type, c.target.type);
        ASSERT_TRUE(wait_saved(test_world));
        EXPECT_EQ(read_bytes(chunk_file({0, 0})), file_before);
    }
}

TEST_F(Actions, KeysDuringTheCooldownAreIgnoredNotQueued) {
    set_tile(test_world, tree_tile, {11, 11});
    frame_with({KEY_S}); // to (10, 11), cooldown starts
    const std::string out = stdout_of([&] {
        // Some 0.18 s of cooldown remains, so both keys are dropped. Had they been remembered, the
        // long frame after this would collect the tree at (11, 11) or switch the mode to ATTACK.
        frame_with({KEY_RIGHT, KEY_TWO});
        test_set_frame_time(0.5f);
        frame(); // cooldown over; nothing was remembered
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(test_player.mode, INTERACT);
    EXPECT_EQ(get_world_tile(test_world, {11, 11}).type, SOLID);
}

TEST_F(Actions, StepAndArrowInOneFrameActFromTheNewTile) {
    // Two tiles away from the start: only after the step to (11, 10) does the right arrow point at
    // it. The cooldown begun by that step must not block the arrow in the same frame.
    set_tile(test_world, tree_tile, {12, 10});
    const std::string out = stdout_of([&] { frame_with({KEY_D, KEY_RIGHT}); });
    EXPECT_EQ(out, "Collected Tree from Vec2i{x = 12, y = 10}\n");
}

TEST_F(Actions, ModeKeysApplyFromTheNextFrameAndLastWins) {
    set_tile(test_world, tree_tile, {11, 10});
    // Still INTERACT for this frame's arrow.
    const std::string out = stdout_of([&] { frame_with({KEY_RIGHT, KEY_TWO}); });
    EXPECT_EQ(out, "Collected Tree from Vec2i{x = 11, y = 10}\n");
    EXPECT_EQ(test_player.mode, ATTACK);
    // Coming on the very next frame, these keys also show that neither collecting nor changing the
    // mode starts a cooldown.
    frame_with({KEY_ONE, KEY_TWO, KEY_THREE});
    EXPECT_EQ(test_player.mode, STEAL);
    frame_with({KEY_ONE});
    EXPECT_EQ(test_player.mode, INTERACT);
}

TEST_F(Actions, CollectedTreeStaysCollectedAfterReloadAndRestart) {
    place_player({15, 16});
    EXPECT_EQ(stdout_of([&] { frame_with({KEY_RIGHT}); }),
              "Collected Tree from Vec2i{x = 16, y = 16}\n");
    // The next lookup has to load the chunk again; generating it afresh would bring the tree back.
    // There is no wait in between, so the change must survive even if its write is still pending.
    unload_chunk({0, 0}, test_world);
    EXPECT_EQ(get_world_tile(test_world, {16, 16}).type, FOLIAGE);

    // The second world knows the tile only from disk, so the save must be finished before it
    // opens.
    ASSERT_TRUE(wait_saved(test_world));
    World restarted = create_world("test_world");
    start_saving_in_background(restarted);
    EXPECT_EQ(get_world_tile(restarted, {16, 16}).type, FOLIAGE);
}
