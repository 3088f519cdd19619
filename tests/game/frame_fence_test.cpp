// The fast paths of a frame, held by counts rather than clocks: a steady frame of the game
// allocates nothing on the frame thread, and the real scene is drawn through the world target
// and scaled up the way the renderer calls for (through memory on OpenGL's CPU rasteriser).
//
// A program of its own: counting allocations replaces operator new for the whole program.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "alloc_count.h"
#include "game/draw.h"
#include "game_fixture.h"

using namespace game;

namespace {

// As many frames as the benchmark's figure 6 warms up with, and then counts.
constexpr int WARM_FRAMES = 120;
constexpr int COUNTED_FRAMES = 120;

// What the player does in frame `n` of a run: each step is one press of a movement key.
struct Script {
    const char* what;
    bool walk;  // hold D: a step to the right every 0.2 s
    bool plant; // tap SPACE every 12th frame: a tree on the player's tile, saved
};

class FrameFence : public GameTest {
  protected:
    void SetUp() override {
        GameTest::SetUp();
        fs::create_directory("assets");
        fs::copy_file(fs::path(TESSAN_SOURCE_DIR) / "assets/tiles.png", "assets/tiles.png");
        load_tilemap();
        ASSERT_NE(tilemap_image.id, 0u);
        game::world = std::move(world);
        game::player = make_player();
        game::player.position = {2 * 16, 4 * 16};
        start_saving_in_background(game::world); // the saves a plant makes go through the writer
        player_update_chunks(game::player, game::world);
        ASSERT_EQ(game::world.chunks.size(), 9u);
    }
    void TearDown() override {
        EXPECT_TRUE(finish_saves(game::world, true));
        unload_tilemap();
        GameTest::TearDown();
    }

    static void run(const Script& s, int frames) {
        for (int n = 0; n < frames; n++) {
            const bool plant = s.plant && n % 12 == 0;
            if (s.walk) test_key_down(KEY_D);
            if (plant) test_key_down(KEY_SPACE);
            game::frame();
            if (plant) test_key_up(KEY_SPACE);
        }
        test_key_up(KEY_D);
    }
};

} // namespace

// Each script runs once to warm up (the first frames size the batch, the status line's buffers
// and the writer's table), then again counted. Each starts on a row of its own in chunk (0, 0),
// clear of its tree at (16, 16), and walks 20 tiles right at most: no chunk is loaded or dropped.
TEST_F(FrameFence, SteadyFramesAllocateNothingAndDrawThroughTheWorldTarget) {
    const Script scripts[] = {
        {"standing still", false, false},
        {"walking", true, false},
        {"planting while standing", false, true},
        {"walking and planting", true, true},
    };
    const char* way = getenv("TESSAN_EXPECT_SCALE_UP");
    const bool through_memory = way != nullptr && std::string(way) == "memory";
    for (const Script& s : scripts) {
        SCOPED_TRACE(s.what);
        game::player.position = {2 * 16, static_cast<float>((4 + 2 * (&s - scripts)) * 16)};
        game::frame();
        run(s, WARM_FRAMES);
        const Vec2i warmed_at = vec2_to_vec2i(get_player_grid_position(game::player));
        const long target_frames = test_world_target_frames();
        const long memory_ups = test_memory_scale_ups();

        alloc_count::start_counting();
        run(s, COUNTED_FRAMES);
        const alloc_count::AllocCounts n = alloc_count::stop_counting();

        EXPECT_EQ(n.news, 0) << "operator new in " << COUNTED_FRAMES << " steady frames";
        EXPECT_EQ(test_world_target_frames() - target_frames, COUNTED_FRAMES);
        EXPECT_EQ(test_memory_scale_ups() - memory_ups, through_memory ? COUNTED_FRAMES : 0)
            << "scale-ups through memory";
        // The script did what it says: it walked, and stayed clear of the chunk borders.
        const Vec2i at = vec2_to_vec2i(get_player_grid_position(game::player));
        EXPECT_EQ(at.x > warmed_at.x, s.walk);
        EXPECT_EQ(game::world.chunks.size(), 9u);
    }
}
