// The OpenGL entry points the layer calls itself, beside SDL's OpenGL renderer and with its
// context: the world target's scale-up through memory (memory_scale_up.cpp) and the copy of the
// last picture drawn (kept_frames.cpp).
#pragma once

#include <SDL.h>
// Prototypes of the newer entry points too, so that each pointer's type below is the one GL
// declares. Only their types are taken: nothing links against them.
#define GL_GLEXT_PROTOTYPES
#include <SDL_opengl.h>

namespace platform {

// Every GL call the layer makes, each named once, without its gl prefix.
#define TESSAN_GL_CALLS(X)                                                                         \
    X(GetString)                                                                                   \
    X(GetError)                                                                                    \
    X(GetIntegerv)                                                                                 \
    X(IsEnabled)                                                                                   \
    X(Enable)                                                                                      \
    X(Disable)                                                                                     \
    X(PixelStorei)                                                                                 \
    X(ReadPixels)                                                                                  \
    X(GenTextures)                                                                                 \
    X(DeleteTextures)                                                                              \
    X(BindTexture)                                                                                 \
    X(TexParameteri)                                                                               \
    X(TexImage2D)                                                                                  \
    X(TexSubImage2D)                                                                               \
    X(GenFramebuffers)                                                                             \
    X(DeleteFramebuffers)                                                                          \
    X(BindFramebuffer)                                                                             \
    X(FramebufferTexture2D)                                                                        \
    X(CheckFramebufferStatus)                                                                      \
    X(BlitFramebuffer)

struct GlCalls {
#define TESSAN_GL_POINTER(name) decltype(&gl##name) name;
    TESSAN_GL_CALLS(TESSAN_GL_POINTER)
#undef TESSAN_GL_POINTER
};

// The entry points, all of them or null; call with the renderer's context current.
const GlCalls* look_up_gl_calls();

// Empties GL's error queue, so that the next GetError speaks of what follows.
void drain_gl_errors(const GlCalls& gl);

} // namespace platform
