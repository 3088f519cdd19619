// Test hooks of the scripted platform build (target tessan_platform_scripted).
//
// Tests link that library in place of the real layer. It renders headless through SDL's software
// renderer (or the one SDL_RENDER_DRIVER names, e.g. opengl under Xvfb), takes the keyboard and
// the clock from the script below instead of from the system, and never waits for the frame-rate
// target. The game code does not know which build it runs on.
#ifndef TESSAN_PLATFORM_TEST_H
#define TESSAN_PLATFORM_TEST_H

#include "raylib.h"

#ifdef __cplusplus
extern "C" {
#endif

// Key state: a key pressed here is down at once and counts as pressed until the next frame
// boundary, just as a key event polled at the end of the previous frame would.
void test_key_down(int key);
void test_key_up(int key);
void test_release_all_keys(void);

// A frame boundary without drawing: what EndDrawing does after presenting (pressed and resized
// flags cleared, the scripted frame time becomes the last frame's duration).
void test_end_frame(void);

// What GetFrameTime() reports for every following frame (default 1/60 s).
void test_set_frame_time(float seconds);

// Resizes the window now; IsWindowResized() is true until the next frame boundary.
void test_resize_window(int width, int height);

// Makes the next WindowShouldClose() return true.
void test_request_close(void);

// Called by every WindowShouldClose() before it answers, with the frames finished so far: a
// program that runs the game's own loop presses its keys and asks to close from there.
void test_set_loop_script(void (*script)(long frames));

// The colour of a pixel of the last frame that EndDrawing finished (read before presenting).
// Out-of-window coordinates give {0, 0, 0, 0}.
Color test_pixel(int x, int y);

// All of that frame's pixels, RGBA, top row first, and its size.
const unsigned char* test_frame_rgba(int* width, int* height);

// Frames finished by EndDrawing since InitWindow, and of them those drawn: the others kept the
// picture of the last one drawn, as their calls were the same.
long test_frame_count(void);
long test_frames_drawn(void);

// An expose of the window, as the display server reports one when it has lost some of the
// window's pixels: the event reaches SDL's queue, to be polled at the end of the frame.
void test_expose_window(void);

// 2D passes of the last finished frame that were drawn at world resolution and scaled up (0 when
// every quad went straight to the window, as test_set_plain_draw makes it, or when the frame kept
// the last picture and drew nothing).
int test_upscaled_passes(void);

// Frames finished since InitWindow that drew at least one 2D pass through the world target, and
// upscaled passes since InitWindow that reached the window through memory: the paths a run took.
long test_world_target_frames(void);
long test_memory_scale_ups(void);

// Every quad straight to the window, never through the world target, for this window from the
// next pass on: the way the world target is compared against. One of the two hooks the frame
// benchmark has on the real layer too (library tessan_platform_plain_draw); the game never links
// it.
void test_set_plain_draw(bool plain);

// Every frame drawn in full, never one that keeps the last picture, from the next EndDrawing on:
// what a kept frame is compared with. The frame benchmark's second hook on the real layer.
void test_set_draw_every_frame(bool every);

// How an upscaled pass reaches the window: "memory" when the target is read back, scaled on the
// CPU and copied (OpenGL on a CPU rasteriser), "renderer" when the renderer scales it.
const char* test_scale_up_way(void);

// SDL's name for the window's renderer: "software" unless SDL_RENDER_DRIVER names another.
const char* test_renderer_name(void);

#ifdef __cplusplus
}
#endif

#endif
