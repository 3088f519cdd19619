// The scripted build's test hooks (platform_test.h): the keyboard, the clock and the window
// driven by a test, the last finished frame read back (EndDrawing keeps it), and the paths the
// frames took. Compiled into tessan_platform_scripted only; in the game's build this file is
// empty.
#include <cstddef>
#include <cstdint>

#include "platform_state.h"

#ifdef TESSAN_PLATFORM_SCRIPTED

using namespace platform; // the layer's state and helpers, for the hooks below

// ---- Hooks -------------------------------------------------------------------------------------

void test_key_down(int key) {
    press_key(key);
}
void test_key_up(int key) {
    release_key(key);
}

void test_release_all_keys(void) {
    for (int key = 0; key < MAX_KEYS; key++)
        release_key(key);
}

void test_end_frame(void) {
    finish_frame(advance_script_clock());
}

// Applies to the frame in progress too, so a test can set it and then run its update.
void test_set_frame_time(float seconds) {
    script_frame_time = seconds;
    layer.frame_time = seconds;
}

void test_resize_window(int width, int height) {
    if (!layer.ready) return;
    SDL_SetWindowSize(layer.window, width, height);
    layer.width = width;
    layer.height = height;
    layer.resized = true;
}

void test_request_close(void) {
    layer.should_close = true;
}

void test_set_loop_script(void (*script)(long frames)) {
    loop_script = script;
}

Color test_pixel(int x, int y) {
    if (x < 0 || y < 0 || x >= layer.frame_pixels_width || y >= layer.frame_pixels_height) {
        return {0, 0, 0, 0};
    }
    const uint8_t* p =
        &layer.frame_pixels[(static_cast<size_t>(y) * layer.frame_pixels_width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

const unsigned char* test_frame_rgba(int* width, int* height) {
    *width = layer.frame_pixels_width;
    *height = layer.frame_pixels_height;
    return layer.frame_pixels.data();
}

long test_frame_count(void) {
    return layer.frames;
}

long test_frames_drawn(void) {
    return layer.frames_drawn;
}

// Queued as SDL queues the display server's expose, for the frame loop's next poll.
void test_expose_window(void) {
    if (!layer.ready) return;
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = SDL_WINDOWEVENT_EXPOSED;
    e.window.windowID = SDL_GetWindowID(layer.window);
    SDL_PushEvent(&e);
}

int test_upscaled_passes(void) {
    return layer.last_upscaled_passes;
}

long test_world_target_frames(void) {
    return layer.world_target_frames;
}

long test_memory_scale_ups(void) {
    return layer.memory_scale_ups;
}

const char* test_scale_up_way(void) {
    return layer.memory_scale_up.gl != nullptr ? "memory" : "renderer";
}

const char* test_renderer_name(void) {
    SDL_RendererInfo info;
    if (layer.renderer == nullptr || SDL_GetRendererInfo(layer.renderer, &info) != 0) return "";
    return info.name;
}

#endif
