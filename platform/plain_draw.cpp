// Drawing every quad straight to the window, never through the world target: the way to compare
// the world target against, for tests (in the scripted build) and for the frame benchmark, which
// links it beside the real layer as tessan_platform_plain_draw. The game never links it, so
// nothing it ships can turn the world target off.
#include "platform_state.h"
#include "platform_test.h"

void test_set_plain_draw(bool plain) {
    platform::layer.plain_draw = plain;
}
