// The keyboard, window and clock script of the scripted layer: what the game's frame loop sees
// from one frame boundary to the next.
#include <gtest/gtest.h>

#include <array>

#include "platform_test.h"

namespace {

// Each test gets its own 320x240 window with a scripted frame time of 1/60 s, feeds in key, close
// or resize events, and reads them back through the raylib calls a game makes. Either
// test_end_frame or EndDrawing marks a frame boundary, so the order of event, read and boundary is
// what the tests pin down. The script is driven through free functions and not held by the
// fixture, so TearDown releases the keys before it closes the window.
class Script : public ::testing::Test {
  protected:
    void SetUp() override {
        InitWindow(320, 240, "platform test");
        ASSERT_TRUE(IsWindowReady());
        test_set_frame_time(1.0f / 60);
    }
    void TearDown() override {
        test_release_all_keys();
        CloseWindow();
    }

    // IsKeyPressed, IsKeyDown, IsKeyReleased, IsKeyUp.
    static std::array<bool, 4> key(int k) {
        return {IsKeyPressed(k), IsKeyDown(k), IsKeyReleased(k), IsKeyUp(k)};
    }
};

using Keys = std::array<bool, 4>;
constexpr Keys PRESSED_DOWN = {true, true, false, false};
constexpr Keys HELD = {false, true, false, false};
constexpr Keys RELEASED = {false, false, true, true};
constexpr Keys UP = {false, false, false, true};
// Both edges show in the frame of a tap although the key is already up again, so a game that polls
// once per frame still sees it.
constexpr Keys TAPPED = {true, false, true, true};

TEST_F(Script, PressedLastsUntilTheNextFrameBoundary) {
    EXPECT_EQ(key(KEY_W), UP);
    test_key_down(KEY_W);
    EXPECT_EQ(key(KEY_W), PRESSED_DOWN);
    test_end_frame();
    EXPECT_EQ(key(KEY_W), HELD);
    test_key_down(KEY_W); // already down: a repeat, not a new press
    test_end_frame();
    EXPECT_EQ(key(KEY_W), HELD);
    test_key_up(KEY_W);
    EXPECT_EQ(key(KEY_W), RELEASED);
    test_end_frame();
    EXPECT_EQ(key(KEY_W), UP);
    EXPECT_EQ(key(KEY_A), UP) << "another key was touched";
}

TEST_F(Script, TapWithinOneFrameReadsPressedOnce) {
    test_key_down(KEY_SPACE);
    test_key_up(KEY_SPACE);
    EXPECT_EQ(key(KEY_SPACE), TAPPED);
    BeginDrawing();
    EndDrawing(); // EndDrawing is a frame boundary too
    EXPECT_EQ(key(KEY_SPACE), UP);

    test_key_down(KEY_D);
    test_key_down(KEY_RIGHT);
    test_release_all_keys();
    EXPECT_EQ(key(KEY_D), TAPPED);
    EXPECT_EQ(key(KEY_RIGHT), TAPPED);
}

TEST_F(Script, OutOfRangeKeysAreNeverDown) {
    // The values lie on both sides of the key range, and 0 is raylib's KEY_NULL. Reading UP shows
    // that the press left no edge behind either.
    for (int k : {-1, 0, 512, 100000}) {
        SCOPED_TRACE(k);
        test_key_down(k);
        EXPECT_EQ(key(k), UP);
    }
}

// As raylib 5.0 does: a request is the input of one frame. It is answered however often that
// frame asks, and is gone once the frame ends, so a game that goes on after one (its exit wait)
// must draw a frame before it asks again.
TEST_F(Script, EscapeOrACloseRequestLastsUntilTheFrameEnds) {
    void (*const requests[])() = {[] { test_key_down(KEY_ESCAPE); }, [] { test_request_close(); }};
    for (auto request : requests) {
        CloseWindow();
        EXPECT_TRUE(WindowShouldClose()) << "no window is open";
        InitWindow(320, 240, "platform test");
        EXPECT_FALSE(WindowShouldClose());
        request();
        EXPECT_TRUE(WindowShouldClose()) << "the request was not heard";
        EXPECT_TRUE(WindowShouldClose()) << "asked twice in one frame, answered once";
        test_release_all_keys();
        test_end_frame();
        EXPECT_FALSE(WindowShouldClose()) << "a request outlived its frame";
        request();
        EXPECT_TRUE(WindowShouldClose()) << "a second request was not heard";
        test_release_all_keys();
        test_end_frame();
    }
}

TEST_F(Script, ResizeIsReportedForOneFrameAndDrawnOneToOne) {
    EXPECT_FALSE(IsWindowResized());
    test_resize_window(400, 300);
    EXPECT_TRUE(IsWindowResized());
    EXPECT_EQ(GetScreenWidth(), 400);
    EXPECT_EQ(GetScreenHeight(), 300);

    const Color bg = {10, 20, 30, 255};
    BeginDrawing();
    ClearBackground(bg);
    // Covers x 390 to 399 and y 290 to 299, the last corner of the new size and wholly outside the
    // old 320x240, so a canvas left at the old size or scaled would miss it.
    DrawRectangle(390, 290, 10, 10, RED);
    EndDrawing();
    EXPECT_FALSE(IsWindowResized());
    EXPECT_EQ(GetScreenWidth(), 400);

    auto rgba = [](Color c) { return std::array<int, 4>{c.r, c.g, c.b, c.a}; };
    EXPECT_EQ(rgba(test_pixel(390, 290)), rgba(RED));
    EXPECT_EQ(rgba(test_pixel(399, 299)), rgba(RED));
    EXPECT_EQ(rgba(test_pixel(389, 299)), rgba(bg));
    EXPECT_EQ(rgba(test_pixel(399, 289)), rgba(bg));
    // Column 400 and row 300 are one past the edge, where a read gives all zeros, told from the
    // background by its alpha.
    EXPECT_EQ(rgba(test_pixel(400, 0)), (std::array{0, 0, 0, 0}));
    EXPECT_EQ(rgba(test_pixel(0, 300)), (std::array{0, 0, 0, 0}));
}

TEST_F(Script, ClockFollowsTheScriptedFrameTime) {
    EXPECT_FLOAT_EQ(GetFrameTime(), 1.0f / 60);
    EXPECT_DOUBLE_EQ(GetTime(), 0.0);
    test_set_frame_time(0.25f);
    EXPECT_FLOAT_EQ(GetFrameTime(), 0.25f) << "takes effect in the frame it is set in";
    test_end_frame();
    test_end_frame();
    EXPECT_FLOAT_EQ(GetFrameTime(), 0.25f);
    // Two boundaries at 0.25 s make 0.5; the 1/60 from SetUp adds nothing, since no frame ended
    // under it.
    EXPECT_DOUBLE_EQ(GetTime(), 0.5);
    EXPECT_EQ(GetFPS(), 4);

    EXPECT_EQ(test_frame_count(), 0) << "test_end_frame draws no frame";
    SetTargetFPS(1); // the scripted build never waits for it
    BeginDrawing();
    EndDrawing();
    EXPECT_EQ(test_frame_count(), 1);
    EXPECT_DOUBLE_EQ(GetTime(), 0.75);
    SetTargetFPS(0);
}

} // namespace
