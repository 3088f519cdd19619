// The OpenGL entry points the layer calls itself (gl_calls.h).
#include "gl_calls.h"

namespace platform {

namespace {

GlCalls calls; // entry points do not depend on the context under GLX and EGL

template <typename F> bool look_up(F& f, const char* name) {
    f = reinterpret_cast<F>(SDL_GL_GetProcAddress(name));
    return f != nullptr;
}

} // namespace

// All or none: the first one missing stops the look-up.
const GlCalls* look_up_gl_calls() {
#define TESSAN_GL_LOOK_UP(name)                                                                    \
    if (!look_up(calls.name, "gl" #name)) return nullptr;
    TESSAN_GL_CALLS(TESSAN_GL_LOOK_UP)
#undef TESSAN_GL_LOOK_UP
    return &calls;
}

void drain_gl_errors(const GlCalls& gl) {
    for (int i = 0; i < 16 && gl.GetError() != GL_NO_ERROR; i++) {
    }
}

} // namespace platform
