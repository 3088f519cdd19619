// The CPU step of scaling the world target up through memory: every window pixel shows the
// target pixel under it, for each zoom and each offset of the target's first pixel, with the
// window cut short of what the target covers or reaching its very end.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/memory_scale_up.h"

namespace {

struct Case {
    int zoom, x0, y0;
    int target_w, target_h;
    int window_w, window_h; // at most target_w * zoom + x0 by target_h * zoom + y0
};

constexpr Case CASES[] = {
    {1, 0, 0, 5, 4, 5, 4},      // a plain copy
    {2, 0, 0, 5, 4, 10, 8},     // aligned, the whole target
    {2, -1, 0, 5, 4, 9, 8},     // half the first column off the left edge
    {2, 0, -1, 5, 4, 10, 7},    // half the first row off the top
    {3, -2, -1, 6, 5, 16, 14},  // both offsets, to the last pixel covered
    {3, -1, -2, 6, 5, 12, 8},   // both offsets, the window cut short mid-pixel
    {4, -3, -3, 4, 3, 13, 9},   // the first pixel one window pixel a side
    {4, 0, 0, 8, 6, 1, 1},      // a one-pixel window
    {5, -4, 0, 3, 3, 7, 15},    // the last column one window pixel of its target pixel
    {3, 0, 0, 1, 1, 3, 3},      // a one-pixel target
    {16, -7, -9, 3, 2, 41, 23}, // a large zoom
};

// Distinct for every target pixel, so a pixel taken from the wrong place shows.
uint32_t pixel_at(int x, int y) {
    return 0xff000000u | static_cast<uint32_t>(y) << 12 | static_cast<uint32_t>(x);
}

TEST(ScaleRows, EveryWindowPixelShowsTheTargetPixelUnderIt) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(testing::Message() << "zoom " << c.zoom << " at (" << c.x0 << ", " << c.y0
                                        << "), target " << c.target_w << "x" << c.target_h
                                        << ", window " << c.window_w << "x" << c.window_h);
        platform::MemoryScaleUp s;
        s.width = c.window_w;
        s.height = c.window_h;
        // Exactly the target's size, so that a read past its end is out of bounds under ASan.
        for (int y = 0; y < c.target_h; y++) {
            for (int x = 0; x < c.target_w; x++)
                s.world.push_back(pixel_at(x, y));
        }
        s.window.assign(static_cast<size_t>(c.window_w) * static_cast<size_t>(c.window_h), 0);
        platform::scale_rows(s, {c.target_w, c.target_h, c.zoom, c.x0, c.y0});

        int wrong = 0;
        for (int y = 0; y < c.window_h; y++) {
            for (int x = 0; x < c.window_w; x++) {
                const uint32_t want = pixel_at((x - c.x0) / c.zoom, (y - c.y0) / c.zoom);
                const uint32_t got = s.window[static_cast<size_t>(y * c.window_w + x)];
                if (got != want && wrong++ < 3) {
                    ADD_FAILURE() << "window pixel (" << x << ", " << y << ") is " << std::hex
                                  << got << ", not " << want;
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

} // namespace
