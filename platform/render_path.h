// Which of SDL's renderers the window draws with.
//
// Where the only OpenGL rasterises on the CPU (Mesa's llvmpipe, softpipe, swrast), SDL's OpenGL
// renderer draws the picture its software renderer draws (the same pixels, tints included) at
// three times the CPU and five times the memory: the driver's rasteriser
// threads and its compiler stay resident for the whole game. So there the window draws with the
// software renderer; with a GPU, with SDL's accelerated renderer. A renderer named in
// SDL_RENDER_DRIVER always wins.
//
// The rule is plain string work, kept apart from SDL so tests can drive it with a table.
#pragma once

namespace platform {

enum class RenderPath {
    named,       // the renderer SDL_RENDER_DRIVER names
    accelerated, // SDL's first accelerated renderer, OpenGL on X11
    software,    // SDL's software renderer, put straight to the window
};

// Whether an OpenGL renderer string (GL_RENDERER) names a rasteriser that runs on the CPU.
bool rasterises_on_cpu(const char* gl_renderer);

// The path for the user's renderer name (SDL_RENDER_DRIVER; null or empty when unset), whether the
// machine has a GPU device at all, and the renderer string of the OpenGL that the accelerated
// path would draw with (null when unknown: no OpenGL, or it was not asked). Without a GPU device
// every OpenGL rasterises on the CPU, so the string is not needed. Unknown keeps the accelerated
// path, which falls back by itself where it cannot start.
RenderPath choose_render_path(const char* named_driver, bool gpu_device, const char* gl_renderer);

} // namespace platform
