// Scaling the world target up onto the window through memory, for an OpenGL that rasterises on
// the CPU (Mesa's llvmpipe and softpipe).
//
// There, every pixel a textured quad covers costs the rasteriser's shading, and scaling a target
// up over the whole window costs about as much as the blended tiles it replaces. A copy does not:
// the target is read back (a zoom-squared share of the window), each row is widened and repeated
// on the CPU, and the window's pixels are uploaded and blitted, which the driver does with plain
// memory copies. On a GPU, reading back would stall the pipeline, so the renderer scales there.
#pragma once

#include <cstdint>
#include <vector>

struct SDL_Renderer; // SDL's, from <SDL.h>: tests of the scaling need no SDL

namespace platform {

struct GlCalls; // the OpenGL entry points it needs, looked up once

struct MemoryScaleUp {
    const GlCalls* gl = nullptr; // null: not in use, the renderer scales the target itself
    unsigned texture = 0;        // window-sized, the scaled pixels are uploaded here...
    unsigned framebuffer = 0;    // ... and blitted from here
    int width = 0;
    int height = 0;
    std::vector<uint32_t> world;  // the target as read back, one pixel per world pixel
    std::vector<uint32_t> window; // width * height scaled pixels, top row first
};

// Takes the memory way when `renderer` is SDL's OpenGL renderer on a CPU rasteriser that has what
// it needs; call with the renderer's context current, right after creating it.
void start_memory_scale_up(MemoryScaleUp& s, SDL_Renderer* renderer);

// Frees what it made; call before the renderer is destroyed.
void stop_memory_scale_up(MemoryScaleUp& s);

// What a scaled copy of a target looks like on the window: `zoom` window pixels a side for each
// target pixel, the target's (0, 0) at window pixel (x0, y0), with x0 and y0 in (-zoom, 0].
struct ScaleUp {
    int target_w, target_h;
    int zoom;
    int x0, y0;
};

// Fills s.window, s.width by s.height pixels, from s.world, the target_w by target_h pixels of
// the target; s.width and s.height never exceed what the target covers. The copy's CPU step.
void scale_rows(MemoryScaleUp& s, const ScaleUp& up);

// Scales `target`, the renderer's current target, onto the window and leaves the window as the
// renderer's target. False when it could not (nothing is drawn, and the memory way is off from
// then on), so the renderer's own copy must follow.
bool scale_up_through_memory(MemoryScaleUp& s, SDL_Renderer* renderer, const ScaleUp& up);

} // namespace platform
