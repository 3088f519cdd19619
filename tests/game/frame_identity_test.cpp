// The platform draws a whole-pixel 2D camera's world at world resolution and scales it up, and
// does not draw a frame again whose calls are those of the last frame drawn. These tests draw each
// frame twice, that way and the plain way (every quad straight to the window, as
// test_set_plain_draw makes it), and compare every pixel; and compare each frame of a played
// sequence, drawn or kept, with the same frame drawn in full.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "game/draw.h"
#include "game_fixture.h"

using namespace game;

namespace {

constexpr int WIDTH = 1280, HEIGHT = 720;

// One frame's pixels, RGBA, with the size they were read at.
struct Frame {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
    int upscaled_passes = 0;
};

Frame read_frame() {
    Frame f{0, 0, {}, test_upscaled_passes()};
    const unsigned char* rgba = test_frame_rgba(&f.width, &f.height);
    f.rgba.assign(rgba, rgba + static_cast<size_t>(f.width) * static_cast<size_t>(f.height) * 4);
    return f;
}

// Differing pixels, with the first one named in `first`.
long count_differences(const Frame& a, const Frame& b, std::string& first) {
    if (a.width != b.width || a.height != b.height) {
        first = "the frames differ in size";
        return static_cast<long>(a.width) * a.height;
    }
    long n = 0;
    for (size_t i = 0; i < a.rgba.size(); i += 4) {
        if (std::equal(&a.rgba[i], &a.rgba[i] + 4, &b.rgba[i])) continue;
        if (n++ == 0) {
            const size_t p = i / 4;
            first = "first at (" + std::to_string(p % static_cast<size_t>(a.width)) + ", " +
                    std::to_string(p / static_cast<size_t>(a.width)) + ")";
        }
    }
    return n;
}

class FrameIdentity : public GameTest {
  protected:
    void SetUp() override {
        GameTest::SetUp();
        load_real_atlas(TESSAN_SOURCE_DIR);
        ASSERT_NE(tilemap_image.id, 0u);
        game::world = std::move(test_world);
        test_set_draw_every_frame(true); // the two ways are compared on frames they draw
    }
    void TearDown() override {
        unload_tilemap();
        test_set_plain_draw(false);
        test_set_draw_every_frame(false);
        game::world = game::World{}; // its writer stops before the directory goes
        GameTest::TearDown();
    }

    // Runs `draw` both ways from a 1280 x 720 window; expects the same pixels, and that the
    // upscaled way took `upscaled` upscaled passes.
    static void expect_identical(const std::function<void()>& draw, int upscaled) {
        Frame frames[2];
        for (const bool plain : {false, true}) {
            test_set_plain_draw(plain);
            test_resize_window(WIDTH, HEIGHT);
            test_end_frame();
            draw();
            frames[plain] = read_frame();
        }
        EXPECT_EQ(frames[0].upscaled_passes, upscaled);
        EXPECT_EQ(frames[1].upscaled_passes, 0) << "the plain way upscaled";
        std::string first;
        EXPECT_EQ(count_differences(frames[0], frames[1], first), 0) << first;
    }
};

} // namespace

// The game's own frames, the player standing still with the nine chunks around it loaded.
TEST_F(FrameIdentity, GameFramesMatchThePlainPath) {
    const struct {
        const char* what;
        Vec2i tile;
        std::function<void()> setup; // between a first frame and the compared one
        int upscaled;
    } cases[] = {
        {"start view", {10, 10}, [] {}, 1},
        {"player at negative coordinates", {-37, -5}, [] {}, 1},
        // The camera centres on the window, so an odd size puts it on half pixels: the plain path.
        {"resized to an odd size", {10, 10}, [] { test_resize_window(1001, 563); }, 0},
        // The same size with the offset on whole pixels: the target's margin at odd sizes.
        {"odd size, whole-pixel offset",
         {-3, 7},
         [] {
             test_resize_window(1001, 563);
             game::frame();
             game::player.camera.offset = {500, 281};
         },
         1},
        {"zoom 2.5", {10, 10}, [] { game::player.camera.zoom = 2.5f; }, 0},
        {"zoom 1", {10, 10}, [] { game::player.camera.zoom = 1; }, 0},
        {"rotated camera", {10, 10}, [] { game::player.camera.rotation = 30; }, 0},
        {"target off whole pixels", {10, 10}, [] { game::player.position.x += 0.25f; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_identical(
            [&] {
                game::player = make_player();
                game::player.position = {static_cast<float>(c.tile.x * 16),
                                         static_cast<float>(c.tile.y * 16)};
                player_update_chunks(game::player, game::world);
                ASSERT_EQ(game::world.chunks.size(), 9u);
                game::frame();
                c.setup();
                game::frame();
            },
            c.upscaled);
    }
}

// Frames that mix the camera with what the upscaled way cannot take: each must come out as the
// plain way draws it, whether the pass stays at world resolution, stops midway or never starts.
TEST_F(FrameIdentity, MixedFramesMatchThePlainPath) {
    const Camera2D camera = {{640, 360}, {168, 168}, 0, 3};
    const Color translucent = {255, 120, 40, 150};
    auto tiles = [] {
        for (int x = 0; x < 30; x++) {
            for (int y = 0; y < 16; y++) {
                // Rows 1 and 2 of the atlas: opaque ground, and cells with transparent pixels.
                const Rectangle cell = {static_cast<float>(x % 28 * 16),
                                        static_cast<float>(16 + y % 2 * 16), 16, 16};
                const unsigned char shade = static_cast<unsigned char>(100 + 5 * y);
                DrawTextureRec(tilemap_image, cell,
                               {static_cast<float>(x * 16), static_cast<float>(y * 16)},
                               {shade, 255, shade, 255});
            }
        }
    };
    const struct {
        const char* what;
        Color clear;
        std::function<void()> draw;
        int upscaled;
    } cases[] = {
        {"translucent quads, mirrored texels, text and rectangles in the world",
         {10, 20, 30, 255},
         [&] {
             BeginMode2D(camera);
             tiles();
             DrawTextureRec(tilemap_image, {0, 16, -32, 16}, {100, 100}, translucent);
             DrawRectangle(150, 140, 20, 7, translucent);
             DrawText("WORLD TEXT", 60, 170, 20, translucent);
             EndMode2D();
             DrawText("SCREEN TEXT", 5, 5, 20, RED);
         },
         1},
        {"a translucent clear",
         {40, 50, 60, 100},
         [&] {
             BeginMode2D(camera);
             DrawTextureRec(tilemap_image, {27 * 16, 0, 16, 16}, {160, 160}, translucent);
             EndMode2D();
         },
         1},
        {"a quad off whole pixels stops the pass midway",
         {10, 20, 30, 255},
         [&] {
             BeginMode2D(camera);
             tiles();
             DrawTextureRec(tilemap_image, {16, 32, 16, 16}, {100.5f, 99.25f}, translucent);
             DrawTextureRec(tilemap_image, {3.5f, 16, 16, 16}, {130, 100}, WHITE);
             tiles();
             EndMode2D();
         },
         1},
        {"a second pass draws on the first",
         {10, 20, 30, 255},
         [&] {
             BeginMode2D(camera);
             tiles();
             EndMode2D();
             BeginMode2D({{600, 300}, {160, 160}, 0, 2});
             DrawTextureRec(tilemap_image, {0, 16, 16, 16}, {150, 150}, translucent);
             EndMode2D();
         },
         1},
        {"screen drawing before the pass",
         {10, 20, 30, 255},
         [&] {
             DrawRectangle(300, 200, 400, 100, translucent);
             BeginMode2D(camera);
             tiles();
             EndMode2D();
         },
         0},
        {"a clear inside the pass",
         {10, 20, 30, 255},
         [&] {
             BeginMode2D(camera);
             tiles();
             ClearBackground({90, 0, 90, 255});
             DrawTextureRec(tilemap_image, {0, 16, 16, 16}, {150, 150}, translucent);
             EndMode2D();
         },
         1},
        {"zoom 2, negative target, no EndMode2D",
         {10, 20, 30, 255},
         [&] {
             BeginMode2D({{1, 0}, {-100, -50}, 0, 2});
             tiles();
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_identical(
            [&] {
                BeginDrawing();
                ClearBackground(c.clear);
                c.draw();
                EndDrawing();
            },
            c.upscaled);
    }
}

// A played sequence, frame by frame: standing, walking, planting a tree, stepping away and
// collecting it, changing modes, an expose and a resize. Each frame as EndDrawing left it, drawn
// or keeping the last picture, has the pixels of the same frame drawn in full.
TEST_F(FrameIdentity, PlayedFramesMatchTheSameFramesDrawnInFull) {
    test_set_draw_every_frame(false);
    game::player = make_player();
    player_update_chunks(game::player, game::world);
    // Past the first half second, the FPS counter reads 60 whatever frames come between.
    for (int n = 0; n < 40; n++)
        game::frame();
    enum Event { none, expose, resize };
    const struct {
        const char* what;
        int frames;
        int held;   // down in every frame of the step, or 0
        int tapped; // down in its first frame only, or 0
        Event event;
    } steps[] = {
        {"standing", 20, 0, 0, none},
        {"walking right", 30, KEY_D, 0, none},
        {"planting", 15, 0, KEY_SPACE, none},
        {"one step down", 15, 0, KEY_S, none},
        {"attack mode", 15, 0, KEY_TWO, none},
        {"interact mode", 15, 0, KEY_ONE, none},
        {"collecting the tree above", 15, 0, KEY_UP, none},
        {"an expose", 10, 0, 0, expose},
        {"a resize", 10, 0, 0, resize},
        {"walking left", 30, KEY_A, 0, none},
    };
    long kept = 0, drawn = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.event == expose) test_expose_window();
        if (step.event == resize) test_resize_window(1000, 600);
        for (int n = 0; n < step.frames; n++) {
            SCOPED_TRACE(testing::Message() << "frame " << n);
            const int keys[] = {step.held, n == 0 ? step.tapped : 0};
            for (const int k : keys) {
                if (k != 0) test_key_down(k);
            }
            const long drawn_before = test_frames_drawn();
            game::frame();
            for (const int k : keys) {
                if (k != 0) test_key_up(k);
            }
            (test_frames_drawn() > drawn_before ? drawn : kept)++;
            const Frame presented = read_frame();
            test_set_draw_every_frame(true);
            game::draw_frame();
            test_set_draw_every_frame(false);
            std::string first;
            ASSERT_EQ(count_differences(presented, read_frame(), first), 0) << first;
        }
    }
    EXPECT_GT(drawn, 10) << "a step, a plant, a mode, the tree, the expose and the resize";
    // Only the software renderer keeps a picture: OpenGL's back buffer is undefined after a swap.
    if (std::string(test_renderer_name()) == "software") {
        EXPECT_GT(kept, 100);
    } else {
        EXPECT_EQ(kept, 0);
    }
}

// Frames are compared on the renderer the environment asks for (the GL run sets it), not on a
// fallback, and upscaled passes reach the window the way it expects: through memory on GL's CPU
// rasteriser, by the renderer on SDL's software one.
TEST_F(FrameIdentity, RendererIsTheOneAskedFor) {
    const char* asked = getenv("SDL_RENDER_DRIVER");
    EXPECT_STREQ(test_renderer_name(), asked != nullptr ? asked : "software");
    const char* way = getenv("TESSAN_EXPECT_SCALE_UP");
    EXPECT_STREQ(test_scale_up_way(), way != nullptr ? way : "renderer");
}
