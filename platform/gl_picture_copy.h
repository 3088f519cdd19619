// On SDL's OpenGL renderer, a copy of the last picture drawn, for the frames that keep it.
//
// OpenGL's back buffer is undefined after each swap, so a frame that keeps the last picture
// (kept_frames.cpp) has it blitted back from a window-sized copy before its present: one blit
// instead of the frame's draw calls, which on a CPU rasteriser also spares the world target's
// read-back, scaling and upload. The copy is made from a frame drawn with the same calls as the
// one before it, so frames that change each time pay nothing for it.
#pragma once

struct SDL_Renderer; // SDL's, from <SDL.h>

namespace platform {

struct GlCalls; // gl_calls.h

struct GlPictureCopy {
    const GlCalls* gl = nullptr; // null: not OpenGL, or a copy failed and none is made any more
    unsigned texture = 0;
    unsigned framebuffer = 0;
    int width = 0;
    int height = 0;
};

// Makes copies possible when `renderer` is SDL's OpenGL renderer; call with its context current.
void start_picture_copy(GlPictureCopy& c, SDL_Renderer* renderer);

// Frees what it made; call before the renderer is destroyed.
void stop_picture_copy(GlPictureCopy& c);

// Copies the window's back buffer, as the frame just drawn left it, into `c`; and back from it
// into the back buffer of a frame that keeps it. The window is the renderer's target for both.
// False when the copy could not be made or put back: copies are then off for good.
bool copy_picture(GlPictureCopy& c, SDL_Renderer* renderer);
bool put_picture_back(GlPictureCopy& c, SDL_Renderer* renderer);

} // namespace platform
