// The platform layer's state, shared by its files: the one record of the open window, what
// outlives a window, and the few helpers more than one file calls. Internal to platform/: the
// game sees raylib.h only.
//
// Which file holds which job is listed at the top of sdl_platform.cpp; which calls which, under
// "shared helpers" below. The helpers on the per-quad path are inline here, so that the split
// into files adds no call to a drawn quad.
//
// Sections: build variant | state | shared helpers | per-quad helpers
#pragma once

#include "raylib.h"

#include <SDL.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "frame_pacing.h"
#include "frame_record.h"
#include "memory_scale_up.h"

namespace platform {
struct Presenter; // presenter.h
}

// ---- Build variant -----------------------------------------------------------------------------

#ifdef TESSAN_PLATFORM_SCRIPTED
#include "platform_test.h"
constexpr bool SCRIPTED = true;
#else
constexpr bool SCRIPTED = false;
#endif

namespace platform {

// ---- State -------------------------------------------------------------------------------------

constexpr int MAX_KEYS = 512;     // raylib's key code range
constexpr int BATCH_QUADS = 4096; // a frame of the game fits in one or two flushes

struct TintedCopy {
    Color tint;
    SDL_Texture* texture;
};

struct TextureSlot {
    SDL_Texture* texture = nullptr;
    int width = 0;
    int height = 0;
    // On SDL's software renderer: the texels, and the copies tinted from them (tinted_copies.cpp).
    std::vector<uint8_t> rgba;
    std::vector<TintedCopy> copies;
    size_t last_copy = 0;
    bool copies_failed = false;
};

struct Layer {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    void (*gl_finish)() = nullptr;            // the OpenGL renderer's glFinish, else null
    platform::Presenter* presenter = nullptr; // the software renderer's, else null
    bool ready = false;
    bool should_close = false;
    bool resized = false;
    int width = 0;
    int height = 0;

    std::array<bool, MAX_KEYS> key_down{};
    std::array<bool, MAX_KEYS> key_pressed{};
    std::array<bool, MAX_KEYS> key_released{};

    int64_t init_ns = 0;
    platform::FramePacing pacing;
    double script_time = 0; // GetTime of the scripted build
    float frame_time = 0;
    int fps = 0;
    bool fps_known = false;
    int fps_frames = 0;
    double fps_elapsed = 0;

    bool in_mode2d = false;
    Camera2D camera{};

    // The frame's draw calls as they come, and those of the last frame drawn (kept_frames.cpp).
    FrameRecord recording;
    FrameRecord drawn;
    bool drawn_in_parts = false;   // this frame outgrew its record and was drawn as it came
    bool keeps_pictures = false;   // SDL's software renderer: the window holds the last frame drawn
    Uint32 window_id = 0;          // whose events may spoil that picture
    bool draw_every_frame = false; // test_set_draw_every_frame (plain_draw.cpp)
    bool frame_drawn = false;      // the frame being presented was drawn, not kept
    long frames_drawn = 0;

    // ClearBackground waits for the next draw: a world pass that covers the window clears its
    // target instead.
    bool clear_pending = false;
    Color clear_color{};

    bool plain_draw = false;             // test_set_plain_draw: never use the world target
    SDL_Texture* world_target = nullptr; // sized for the window and zoom it was made for
    int world_target_w = 0;              // 0: none, or making one of this size failed
    int world_target_h = 0;
    bool to_world_target = false; // the current 2D pass draws into world_target
    int world_zoom = 1;
    float world_x0 = 0, world_y0 = 0;             // world pixel at the target's (0, 0)
    int world_screen_x0 = 0, world_screen_y0 = 0; // where that pixel's corner lands on screen
    platform::MemoryScaleUp memory_scale_up;      // on a CPU rasteriser, how the target is scaled
    int upscaled_passes = 0;      // 2D passes of this frame drawn through the target
    int last_upscaled_passes = 0; // ... of the last finished frame
    long world_target_frames = 0; // frames finished with at least one such pass
    long memory_scale_ups = 0;    // passes that reached the window through memory

    std::vector<SDL_Vertex> vertices; // BATCH_QUADS * 4, allocated once
    std::vector<int> indices;         // two triangles per quad, fixed
    int quads = 0;
    SDL_Texture* batch_texture = nullptr;

    std::vector<TextureSlot> textures; // Texture2D id n is textures[n - 1]
    bool tinted_copies = false;        // SDL's software renderer: tints drawn from tinted copies
    std::vector<uint8_t> tint_scratch; // a copy's texels as they are made

    SDL_Texture* font_texture = nullptr;
    float font_width = 1;
    float white_u = 0;
    float white_v = 0;

    std::vector<uint8_t> frame_pixels; // scripted build: the last finished frame, RGBA
    int frame_pixels_width = 0;
    int frame_pixels_height = 0;
    long frames = 0;
};

// platform_state.cpp holds these, and the layer's warnings: every file below uses them.
extern Layer layer;
// These outlive a window, as in raylib (sdl_platform.cpp keeps the others: the flags and the
// frame-rate target).
extern float script_frame_time;
extern void (*loop_script)(long frames);

// ---- Shared helpers ----------------------------------------------------------------------------
//
// Calls between the layer's files point one way, from the window down to the batch:
//   test_hooks -> sdl_platform -> kept_frames -> drawing -> world_target -> batch -> platform_state
// and image_files -> kept_frames; tinted_copies, called by drawing, image_files and sdl_platform,
// calls none of them, nor does frame_record. No file calls one above it.

// platform_state.cpp
void warn(const char* area, const char* what, const char* detail);
bool renderer_is(SDL_Renderer* renderer, const char* name); // SDL's renderer of that name

// sdl_platform.cpp: the keyboard, and the frame boundary.
void press_key(int key);
void release_key(int key);
void finish_frame(double seconds); // the frame lasted `seconds`: its duration, the next input
double advance_script_clock();     // scripted build: the scripted frame's duration, on the clock

// drawing.cpp: the recorded calls drawn, the whole frame's or, when it outgrows its record, the
// part so far; then what ends a frame's drawing before it is presented.
void draw_recorded_calls();
void draw_recorded_part();
void finish_drawing();

// kept_frames.cpp: whether a frame is drawn or keeps the last frame's picture, and the software
// renderer's present.
void start_keeping_frames(); // with the renderer
void stop_keeping_frames();
void spoil_picture();       // the next frame is drawn whatever its calls
bool frame_needs_drawing(); // at EndDrawing, with the frame's calls recorded
void end_frame_record(bool drawn);
void present_window_surface(); // all of it after a drawn frame, none after a kept one

// world_target.cpp: 2D passes drawn at world resolution and scaled up.
bool begin_world_target(const Camera2D& c);
void end_world_target();

// tinted_copies.cpp: a texture's copy tinted with raylib's rounding, or null when the quad is to
// be tinted by its vertices (white, not the software renderer, or no copy to be had); and the
// slot's textures freed.
SDL_Texture* tinted_copy(TextureSlot& slot, Color tint);
void free_texture_slot(TextureSlot& slot);

// batch.cpp: the quad batch.
void allocate_batch();
void flush_batch();
void apply_pending_clear();

// ---- Per-quad helpers --------------------------------------------------------------------------

// Well inside a float's exact integers, so sums and products of the whole values here stay exact.
constexpr float WHOLE_LIMIT = 1 << 22;

// Floats widen to double exactly, so this serves both.
inline bool is_whole(double v) {
    return std::fabs(v) < WHOLE_LIMIT && std::floor(v) == v;
}

inline TextureSlot* find_texture(unsigned int id) {
    if (id == 0 || id > layer.textures.size()) return nullptr;
    TextureSlot& slot = layer.textures[id - 1];
    return slot.texture != nullptr ? &slot : nullptr;
}

} // namespace platform
