// The ways the platform's fast paths are compared against, for tests (in the scripted build) and
// for the frame benchmark, which links this beside the real layer as tessan_platform_plain_draw:
// every quad drawn straight to the window, never through the world target, and every frame drawn
// in full, never one that keeps the last picture. The game never links it, so nothing it ships
// can turn either path off.
#include "platform_state.h"
#include "platform_test.h"

void test_set_plain_draw(bool plain) {
    platform::layer.plain_draw = plain;
}

void test_set_draw_every_frame(bool every) {
    platform::layer.draw_every_frame = every;
}
