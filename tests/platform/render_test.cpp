// Headless frames of the scripted layer, read back pixel by pixel and compared with where and in
// which colour raylib puts things.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform_test.h"
#include "png_write.h"

namespace fs = std::filesystem;

namespace {

// Draws small known scenes through raylib's calls into a 400x240 window and checks the pixels that
// come out. A test passes its drawing to frame(), which clears to a fixed background and ends the
// frame, then reads the result with test_pixel, directly or through ink_box and pixels_in.
// Textures take the real loading path: load() writes a PNG into the fixture's temporary directory
// and hands the file to LoadTexture. The window has to be open before anything is loaded or drawn,
// which SetUp sees to.
constexpr int WIDTH = 400;
constexpr int HEIGHT = 240;
// ink_box treats this exact colour as empty, so a test that uses it must draw in other colours.
constexpr Color BG = {10, 20, 30, 255};

using Rgba = std::array<int, 4>;
// Channels become ints so that they compare as a whole and a failed check prints numbers, not
// characters.
Rgba rgba(Color c) {
    return {c.r, c.g, c.b, c.a};
}

class Render : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tessan-platform-XXXXXX").string();
        // mkdtemp replaces the X's in place, hence the mutable string. dir_ is set only after it
        // succeeds; otherwise it stays empty and TearDown removes nothing.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        InitWindow(WIDTH, HEIGHT, "platform test");
        ASSERT_TRUE(IsWindowReady());
    }
    void TearDown() override {
        CloseWindow();
        // With an error code, remove_all reports a failed cleanup here instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    static void frame(const std::function<void()>& draw) {
        BeginDrawing();
        ClearBackground(BG);
        draw();
        EndDrawing();
    }

    // Writes a PNG into the test's directory and loads it.
    Texture2D load(int w, int h, const std::function<Color(int, int)>& texel) {
        std::vector<uint8_t> pixels;
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                const Color c = texel(x, y);
                // Four bytes per texel in R, G, B, A order, rows from the top, which makes w * h *
                // 4 bytes in all.
                pixels.insert(pixels.end(), {c.r, c.g, c.b, c.a});
            }
        }
        const std::string path = (dir_ / "texture.png").string();
        std::string error;
        EXPECT_TRUE(game::write_png_rgba(path, w, h, pixels, error)) << error;
        const Texture2D t = LoadTexture(path.c_str());
        EXPECT_NE(t.id, 0u);
        return t;
    }

    // The smallest box holding every pixel that is not background.
    struct Box {
        // Starts inside out, so the first inked pixel sets all four sides. If nothing was drawn x1
        // stays -1, which the failed-load test relies on.
        int x0 = WIDTH, y0 = HEIGHT, x1 = -1, y1 = -1;
    };
    static Box ink_box() {
        Box b;
        for (int y = 0; y < HEIGHT; y++) {
            for (int x = 0; x < WIDTH; x++) {
                if (rgba(test_pixel(x, y)) == rgba(BG)) continue;
                b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y);
                b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
            }
        }
        return b;
    }
    static std::vector<Rgba> pixels_in(int x, int y, int w, int h) {
        std::vector<Rgba> out;
        for (int j = y; j < y + h; j++) {
            for (int i = x; i < x + w; i++)
                out.push_back(rgba(test_pixel(i, j)));
        }
        return out;
    }

    fs::path dir_;
};

// ---- Textures ---------------------------------------------------------------------------------

// A 4x4 texture of distinct texels, (2, 2) fully transparent.
Color texel_at(int x, int y) {
    // The transparent texel is white, so ignoring its alpha would show up clearly.
    if (x == 2 && y == 2) return {255, 255, 255, 0};
    // Red follows the column and green the row: texel (1, 2) is {90, 140, 200}. A wrong column and
    // a wrong row can thus be told apart.
    return {static_cast<unsigned char>(40 + 50 * x), static_cast<unsigned char>(40 + 50 * y), 200,
            255};
}

// raylib's colour of a tinted texel: the shader's product, rounded to the nearest level.
int tinted_level(int texel, int tint) {
    return static_cast<int>(std::lround(texel * tint / 255.0));
}

TEST_F(Render, TextureRecLandsThroughTheZoomedCameraTintedAndBlended) {
    const Texture2D tex = load(4, 4, texel_at);
    EXPECT_EQ(tex.width, 4);
    EXPECT_EQ(tex.height, 4);
    const Camera2D camera = {{100, 50}, {10, 20}, 0, 3};
    const Vector2 world = {30, 40};
    const int sx = 160, sy = 110; // (world - target) * zoom + offset

    // Most of these products round up: a renderer that truncates is a level off.
    const struct {
        const char* what;
        Rectangle source;
        bool mirrored;
        Color tint;
    } cases[] = {
        {"upright", {1, 1, 2, 2}, false, {100, 200, 30, 255}},
        {"negative width mirrors", {1, 1, -2, 2}, true, {100, 200, 30, 255}},
        {"a second tint of the same texture", {1, 1, 2, 2}, false, {17, 87, 30, 255}},
        {"white", {1, 1, 2, 2}, false, WHITE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        frame([&] {
            BeginMode2D(camera);
            DrawTextureRec(tex, c.source, world, c.tint);
            EndMode2D();
        });
        for (int dy = 0; dy < 6; dy++) {
            for (int dx = 0; dx < 6; dx++) {
                const int tx = c.mirrored ? 2 - dx / 3 : 1 + dx / 3, ty = 1 + dy / 3;
                const Color t = texel_at(tx, ty);
                const Color got = test_pixel(sx + dx, sy + dy);
                SCOPED_TRACE(testing::Message() << "screen (" << sx + dx << ", " << sy + dy
                                                << ") texel (" << tx << ", " << ty << ")");
                if (t.a == 0) {
                    EXPECT_EQ(rgba(got), rgba(BG));
                    continue;
                }
                EXPECT_EQ(rgba(got), (Rgba{tinted_level(t.r, c.tint.r), tinted_level(t.g, c.tint.g),
                                           tinted_level(t.b, c.tint.b), 255}));
            }
        }
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(rgba(test_pixel(sx - 1, sy + i)), rgba(BG));
            EXPECT_EQ(rgba(test_pixel(sx + 6, sy + i)), rgba(BG));
            EXPECT_EQ(rgba(test_pixel(sx + i, sy - 1)), rgba(BG));
            EXPECT_EQ(rgba(test_pixel(sx + i, sy + 6)), rgba(BG));
        }
    }
    UnloadTexture(tex);
}

// Culling happens in screen space, after the camera: these rectangles sit far from the window in
// world units, but each straddles one edge of it on screen.
TEST_F(Render, QuadsCrossingTheWindowEdgeAreDrawn) {
    // World 998 lands at (998 - 1000) * 2 = -4, so the 8 pixel square covers -4 to 3 and half of
    // it shows. On the right, 1198 lands at 396 and the window keeps 396 to 399.
    const Camera2D camera = {{0, 0}, {1000, 1000}, 0, 2};
    const struct {
        const char* what;
        int wx, wy;             // world position of a 4x4 rectangle, 8x8 on screen
        int inside_x, inside_y; // its last screen pixel inside the window
        int edge_x, edge_y;     // its first screen pixel inside the window
    } cases[] = {
        {"left", 998, 1050, 3, 107, 0, 100},
        {"top", 1050, 998, 107, 3, 100, 0},
        {"right", 1000 + WIDTH / 2 - 2, 1050, WIDTH - 1, 107, WIDTH - 4, 100},
        {"bottom", 1050, 1000 + HEIGHT / 2 - 2, 107, HEIGHT - 1, 100, HEIGHT - 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        frame([&] {
            BeginMode2D(camera);
            DrawRectangle(c.wx, c.wy, 4, 4, RED);
            EndMode2D();
        });
        EXPECT_EQ(rgba(test_pixel(c.inside_x, c.inside_y)), rgba(RED));
        EXPECT_EQ(rgba(test_pixel(c.edge_x, c.edge_y)), rgba(RED));
        const Box b = ink_box();
        // The two pixels are opposite corners of the visible part, so the ink box must match them
        // exactly: nothing cut short and nothing spilled.
        EXPECT_EQ((std::array{b.x0, b.y0, b.x1, b.y1}),
                  (std::array{std::min(c.edge_x, c.inside_x), std::min(c.edge_y, c.inside_y),
                              std::max(c.edge_x, c.inside_x), std::max(c.edge_y, c.inside_y)}));
    }
}

// Texture switches and a full batch both flush; neither may lose a quad or reorder overlaps.
TEST_F(Render, DrawOrderSurvivesFlushes) {
    const Texture2D white = load(2, 2, [](int, int) { return WHITE; });
    const int cols = 100, rows = 60; // more 1x1 rectangles than one batch holds
    // The largest values, 198 and 236, fit a byte, and red and green together are unique to each
    // cell. Blue is 0 or 255, never the background's 30, so a lost quad cannot pass for a drawn
    // one.
    auto grid_colour = [](int x, int y) {
        return Color{static_cast<unsigned char>(x * 2), static_cast<unsigned char>(y * 4),
                     static_cast<unsigned char>((x + y) % 2 * 255), 255};
    };
    frame([&] {
        for (int y = 0; y < rows; y++) {
            for (int x = 0; x < cols; x++)
                DrawRectangle(x, y, 1, 1, grid_colour(x, y));
        }
        // Overlaps, switching texture each time: texture, then rectangle, then texture again.
        DrawTextureRec(white, {0, 0, 2, 2}, {200, 100}, BLUE);
        DrawRectangle(201, 100, 2, 2, RED);
        DrawTextureRec(white, {0, 0, 2, 2}, {202, 100}, GREEN);
    });
    // Mismatches are counted and checked once, as a broken batch could otherwise print thousands
    // of failures.
    int wrong = 0;
    for (int y = 0; y < rows; y++) {
        for (int x = 0; x < cols; x++) {
            if (rgba(test_pixel(x, y)) != rgba(grid_colour(x, y))) wrong++;
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(rgba(test_pixel(200, 100)), rgba(BLUE));
    EXPECT_EQ(rgba(test_pixel(201, 100)), rgba(RED));
    EXPECT_EQ(rgba(test_pixel(202, 100)), rgba(GREEN));
    EXPECT_EQ(rgba(test_pixel(203, 101)), rgba(GREEN));
    EXPECT_EQ(rgba(test_pixel(204, 100)), rgba(BG));
    UnloadTexture(white);
}

TEST_F(Render, TextureThatFailsToLoadHasIdZeroAndDrawsNothing) {
    std::ofstream(dir_ / "garbage.png") << "not an image at all";
    const std::string paths[] = {(dir_ / "missing.png").string(), (dir_ / "garbage.png").string()};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        testing::internal::CaptureStderr();
        const Texture2D t = LoadTexture(path.c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(t.id, 0u);
        // rfind with position 0 can match only at the start, so this tests the prefix; the reason
        // after the path is left open.
        EXPECT_EQ(err.rfind("WARNING: TEXTURE: Failed to load " + path + ": ", 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        frame([&] {
            // Drawing and unloading a texture with id 0 must both be harmless, so a game need not
            // check every load.
            DrawTextureRec(t, {0, 0, 8, 8}, {10, 10}, WHITE);
            UnloadTexture(t);
        });
        EXPECT_EQ(ink_box().x1, -1) << "something was drawn";
    }
    // The layer carries on: the next texture loads and draws.
    const Texture2D ok = load(1, 1, [](int, int) { return WHITE; });
    frame([&] { DrawTextureRec(ok, {0, 0, 1, 1}, {10, 10}, WHITE); });
    EXPECT_EQ(rgba(test_pixel(10, 10)), rgba(WHITE));
}

// ---- Kept frames ------------------------------------------------------------------------------

std::vector<uint8_t> frame_bytes() {
    int w = 0, h = 0;
    const unsigned char* p = test_frame_rgba(&w, &h);
    return {p, p + static_cast<size_t>(w) * static_cast<size_t>(h) * 4};
}

// A frame whose calls are those of the last frame drawn is not drawn again, and the window keeps
// that frame's picture; a frame that may look otherwise is drawn.
TEST_F(Render, OnlyFramesThatMayLookOtherwiseAreDrawn) {
    const Texture2D tex = load(4, 4, texel_at);
    const Camera2D camera = {{100, 50}, {10, 20}, 0, 3};
    auto scene = [&](Color tint, float world_x, const char* text, Camera2D cam) {
        return [=] {
            BeginMode2D(cam);
            DrawTextureRec(tex, {0, 0, 4, 4}, {world_x, 40}, tint);
            DrawTextureRec(tex, {0, 0, 4, 4}, {-500, 40}, tint); // wholly off the window
            EndMode2D();
            DrawRectangle(300, 10, 20, 20, RED);
            DrawText(text, 5, 5, 20, WHITE);
        };
    };
    const auto usual = scene(WHITE, 30, "TEXT", camera);
    const struct {
        const char* what;
        std::function<void()> between; // after the first frame
        std::function<void()> second;
        bool drawn;
    } cases[] = {
        {"the same calls", [] {}, usual, false},
        {"the same calls but wholly off the window", [] {},
         [&] {
             usual();
             DrawRectangle(-100, -100, 20, 20, BLUE);
         },
         false},
        {"another tint", [] {}, scene(GREEN, 30, "TEXT", camera), true},
        {"the texture elsewhere", [] {}, scene(WHITE, 31, "TEXT", camera), true},
        {"another text", [] {}, scene(WHITE, 30, "TEXTS", camera), true},
        {"another camera", [] {}, scene(WHITE, 30, "TEXT", {{100, 50}, {10, 20}, 0, 2}), true},
        {"an expose", [] { test_expose_window(); }, usual, true},
        {"a resize", [] { test_resize_window(WIDTH, HEIGHT - 1); }, usual, true},
        {"a texture loaded", [&] { UnloadTexture(load(1, 1, [](int, int) { return RED; })); },
         usual, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_resize_window(WIDTH, HEIGHT);
        frame(usual);
        const std::vector<uint8_t> first = frame_bytes();
        c.between();
        const long drawn_before = test_frames_drawn();
        frame(c.second);
        EXPECT_EQ(test_frames_drawn() - drawn_before, c.drawn ? 1 : 0);
        if (!c.drawn) {
            EXPECT_TRUE(frame_bytes() == first) << "the kept picture is not the first frame's";
        }
    }
    UnloadTexture(tex);
}

// A frame that draws without clearing first builds on the picture before it, and one too big to
// record whole is drawn as it comes: both are drawn every time.
TEST_F(Render, FramesThatBuildOnTheLastPictureOrOutgrowTheRecordAreAlwaysDrawn) {
    const struct {
        const char* what;
        std::function<void()> draw;
        int drawn_of_three;
    } cases[] = {
        {"no clear",
         [] {
             BeginDrawing();
             DrawRectangle(10, 10, 5, 5, {255, 0, 0, 128});
             EndDrawing();
         },
         3},
        {"a clear after the first drawing",
         [] {
             BeginDrawing();
             DrawRectangle(10, 10, 5, 5, RED);
             ClearBackground(BG);
             EndDrawing();
         },
         3},
        // Its last part alone clears first, and would be the picture it ends with, but the parts
        // before it reached the window as they came.
        {"more calls than a record holds, the last part clearing first",
         [] {
             frame([] {
                 DrawRectangle(0, 1, 1, 1, BLUE);
                 for (int i = 0; i < 300000; i++)
                     ClearBackground(BG);
                 DrawRectangle(0, 0, 1, 1, RED);
             });
         },
         3},
        {"more calls than a record holds",
         [] {
             frame([] {
                 for (int i = 0; i < 300000; i++)
                     DrawRectangle(i % WIDTH, 0, 1, 1, RED);
             });
         },
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_expose_window(); // whatever the last case left
        const long drawn_before = test_frames_drawn();
        for (int i = 0; i < 3; i++)
            c.draw();
        EXPECT_EQ(test_frames_drawn() - drawn_before, c.drawn_of_three);
    }
    // The big frame was drawn whole, in its parts.
    for (int x = 0; x < WIDTH; x++)
        ASSERT_EQ(rgba(test_pixel(x, 0)), rgba(RED)) << x;
    // And the next frame with the same calls is kept again.
    frame([] {});
    const long drawn_before = test_frames_drawn();
    frame([] {});
    EXPECT_EQ(test_frames_drawn(), drawn_before);
}

// ---- Text -------------------------------------------------------------------------------------

TEST_F(Render, TextInksOnlyItsBoxAndMeasureTextMatches) {
    const struct {
        const char* text;
        int size;
        int lines;
    } cases[] = {
        {"POS: [-1,10] : FOLIAGE | MODE: ATTACK", 20, 1},
        {"HELLO", 10, 1},
        {"HI\nWORLD", 20, 2},
    };
    const int x = 7, y = 9;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        frame([&] { DrawText(c.text, x, y, c.size, RED); });
        // The font scales in whole steps of its base size 10, so size 20 gives 2.
        const int scale = c.size / 10;
        const Box b = ink_box();
        // Every glyph at either end of these lines has ink in its first or last column.
        EXPECT_EQ(b.x0, x);
        EXPECT_EQ(b.x1, x + MeasureText(c.text, c.size) - 1);
        EXPECT_GE(b.y0, y);
        // At scale 1 a line is 10 high and the next starts 15 lower. Two lines at size 20
        // therefore take (15 + 10) * 2 = 50 rows, and the last inked row must be below 9 + 50 =
        // 59.
        EXPECT_LT(b.y1, y + ((c.lines - 1) * 15 + 10) * scale);
        if (c.lines > 1) {
            EXPECT_GE(b.y1, y + 15 * scale) << "the second line is not below the first";
        }
        for (int j = b.y0; j <= b.y1; j++) {
            for (int i = b.x0; i <= b.x1; i++) {
                const Rgba p = rgba(test_pixel(i, j));
                // No blended shades are allowed: each pixel is either full ink or background.
                // ASSERT stops at the first bad one.
                ASSERT_TRUE(p == rgba(RED) || p == rgba(BG)) << "(" << i << ", " << j << ")";
            }
        }
    }
    // Wider text means whole-pixel steps: the size-20 line is exactly twice the size-10 one.
    EXPECT_EQ(MeasureText("MODE: ATTACK", 20), 2 * MeasureText("MODE: ATTACK", 10));
    // Sizes under 10 measure as 10.
    EXPECT_EQ(MeasureText("MODE: ATTACK", 4), MeasureText("MODE: ATTACK", 10));
    // The width of several lines is that of the widest, here WORLD.
    EXPECT_EQ(MeasureText("HI\nWORLD", 20), MeasureText("WORLD", 20));
    EXPECT_EQ(MeasureText("", 20), 0);
}

TEST_F(Render, UnknownCharactersDrawAsQuestionMarks) {
    frame([] { DrawText("?", 10, 10, 20, WHITE); });
    const std::vector<Rgba> question = pixels_in(0, 0, 40, 40);
    // The last string is two bytes but one character, so it must give one question mark; going
    // byte by byte would give two.
    for (const char* text : {"\x01", "\t", "\xc3\xa9" /* one two-byte character */}) {
        SCOPED_TRACE(testing::PrintToString(text));
        frame([&] { DrawText(text, 10, 10, 20, WHITE); });
        EXPECT_EQ(pixels_in(0, 0, 40, 40), question);
        EXPECT_EQ(MeasureText(text, 20), MeasureText("?", 20));
    }
}

// GetFPS averages the scripted frame times; DrawFPS picks raylib's colour for the rate.
TEST_F(Render, FpsCounterShowsTheRateInItsColour) {
    const struct {
        float frame_time;
        int fps;
        Color colour;
    } cases[] = {{1.0f / 60, 60, LIME},
                 {1.0f / 30, 30, LIME},
                 {1.0f / 20, 20, ORANGE},
                 {1.0f / 10, 10, RED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fps);
        // A new window for each rate, so that the average is taken from this case's frame times
        // and not the previous one's.
        CloseWindow();
        InitWindow(WIDTH, HEIGHT, "platform test");
        test_set_frame_time(c.frame_time);
        // At 1/20 s, 20 boundaries make up the second. They advance the clock without drawing, and
        // the counter is drawn afterwards in a frame of its own.
        for (int i = 0; i < c.fps; i++)
            test_end_frame(); // one second
        EXPECT_EQ(GetFPS(), c.fps);
        frame([] { DrawFPS(5, 5); });
        char text[16];
        // Rebuilds the expected label, such as "60 FPS", so that its measured width gives the
        // right edge of the ink.
        std::snprintf(text, sizeof text, "%2i FPS", c.fps);
        const Box b = ink_box();
        EXPECT_EQ((std::array{b.x0, b.x1}), (std::array{5, 5 + MeasureText(text, 20) - 1}));
        EXPECT_GE(b.y0, 5);
        EXPECT_LT(b.y1, 25);
        for (int j = b.y0; j <= b.y1; j++) {
            for (int i = b.x0; i <= b.x1; i++) {
                const Rgba p = rgba(test_pixel(i, j));
                ASSERT_TRUE(p == rgba(c.colour) || p == rgba(BG)) << "(" << i << ", " << j << ")";
            }
        }
    }
    // The fixture's SetUp does not set the frame time, so the last case's 1/10 s is put back to
    // 1/60 here.
    test_set_frame_time(1.0f / 60);
}

} // namespace
