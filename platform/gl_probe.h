// Asking which OpenGL SDL's accelerated renderer would draw with, in a short-lived child process.
//
// The answer takes loading the OpenGL driver, and a CPU rasteriser's driver never leaves: its
// compiler, its rasteriser threads and, on X11, a hook into the display connection stay until the
// process ends, and libGL cannot be unloaded safely. A child that starts the accelerated renderer,
// reads GL_RENDERER, writes it down a pipe and exits takes all of that with it, and runs while
// the game opens its own window.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace platform {

// Whether the machine has a device an OpenGL driver could draw on: a DRM node under /dev/dri (every
// Mesa GPU driver's, virtual GPUs' too) or NVIDIA's own /dev/nvidiactl. Without one, the only
// OpenGL is a CPU rasteriser and the probe is not needed. Indirect rendering
// (LIBGL_ALWAYS_INDIRECT) draws on the display's machine, so there it counts as one.
bool gpu_device_present();

// The longest the game waits for the answer; a driver that takes longer is left to the
// accelerated path, as if there were no answer.
constexpr int GL_PROBE_LIMIT_MS = 5000;

struct GlProbe {
    pid_t pid = -1; // the child, until it is reaped
    int fd = -1;    // the read end of its pipe
};

// Forks the child. Call before SDL starts: the child must share no thread and no display
// connection with the game. `init_video` starts SDL's video in the child as the game will in
// itself; false when it cannot. No child (pid -1) when the fork fails. The child ends with the
// thread that forked it, however that ends (SIGKILL too), and holds none of the game's standard
// input, output and error.
GlProbe start_gl_probe(bool (*init_video)(char* reason, size_t size));

enum class GlProbeAnswer {
    none,     // no answer in time, no video or window, or the accelerated renderer is not OpenGL
    renderer, // the OpenGL renderer string
    failed,   // SDL's accelerated renderers do not start, the X server refusing them included: why
};

// Waits up to `limit_ms` for the child's answer and reaps it, ending it first when it has not
// answered: the renderer string or why the renderer failed in `out` (empty for none).
GlProbeAnswer finish_gl_probe(GlProbe& p, char* out, size_t size, int limit_ms = GL_PROBE_LIMIT_MS);

// Ends a child whose answer is no longer wanted, and reaps it.
void stop_gl_probe(GlProbe& p);

} // namespace platform
