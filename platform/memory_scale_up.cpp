// Scaling the world target up through memory; see memory_scale_up.h for why.
//
// It works under SDL's OpenGL renderer with that renderer's context, so whatever GL state it
// touches besides its own texture and framebuffer is put back as SDL left it: SDL caches its
// state and would otherwise draw with the wrong texture or pixel layout.
//
// Sections: entry points | the window-sized texture | scaling | the frame's copy

#include "memory_scale_up.h"

#include <SDL.h>
// Prototypes of the newer entry points too, so that each pointer's type below is the one GL
// declares. Only their types are taken: nothing links against them.
#define GL_GLEXT_PROTOTYPES
#include <SDL_opengl.h>

#include <algorithm>
#include <cstring>

#include "platform_state.h"
#include "render_path.h"

namespace platform {

// ---- Entry points -----------------------------------------------------------------------------

// Every GL call the copy makes, each named once, without its gl prefix.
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

namespace {

GlCalls calls; // entry points do not depend on the context under GLX and EGL

template <typename F> bool look_up(F& f, const char* name) {
    f = reinterpret_cast<F>(SDL_GL_GetProcAddress(name));
    return f != nullptr;
}

// All or none: the first one missing stops the look-up.
bool look_up_all() {
#define TESSAN_GL_LOOK_UP(name)                                                                    \
    if (!look_up(calls.name, "gl" #name)) return false;
    TESSAN_GL_CALLS(TESSAN_GL_LOOK_UP)
#undef TESSAN_GL_LOOK_UP
    return true;
}

void drain_errors(const GlCalls& gl) {
    for (int i = 0; i < 16 && gl.GetError() != GL_NO_ERROR; i++) {
    }
}

// ---- The window-sized texture -----------------------------------------------------------------

void free_texture(MemoryScaleUp& s) {
    if (s.framebuffer != 0) s.gl->DeleteFramebuffers(1, &s.framebuffer);
    if (s.texture != 0) s.gl->DeleteTextures(1, &s.texture);
    s.framebuffer = s.texture = 0;
    s.width = s.height = 0;
}

// Made again only when the window's size changes.
bool ensure_texture(MemoryScaleUp& s, int w, int h) {
    if (s.texture != 0 && s.width == w && s.height == h) return true;
    const GlCalls& gl = *s.gl;
    free_texture(s);
    GLint bound_texture = 0, read_framebuffer = 0;
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &bound_texture);
    gl.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_framebuffer);
    gl.GenTextures(1, &s.texture);
    gl.BindTexture(GL_TEXTURE_2D, s.texture);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    // Unsized, so the driver stores the texture in the order of the pixels given, which is the
    // window's: the blit is then a copy. GL_RGBA8 would be stored RGBA and converted per pixel.
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
                  nullptr);
    gl.BindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound_texture));
    gl.GenFramebuffers(1, &s.framebuffer);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, s.framebuffer);
    gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s.texture, 0);
    const bool complete = gl.CheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_framebuffer));
    if (!complete || gl.GetError() != GL_NO_ERROR) {
        free_texture(s);
        return false;
    }
    s.width = w;
    s.height = h;
    s.window.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    return true;
}

} // namespace

// ---- Scaling ----------------------------------------------------------------------------------

// Each row is widened once, and the zoom - 1 rows under it that show the same world row are
// copies of it.
void scale_rows(MemoryScaleUp& s, const ScaleUp& up) {
    const size_t w = static_cast<size_t>(s.width);
    for (int y = 0; y < s.height; y++) {
        uint32_t* row = &s.window[static_cast<size_t>(y) * w];
        const int from_top = y - up.y0; // up.y0 <= 0
        if (y > 0 && from_top % up.zoom != 0) {
            std::memcpy(row, row - w, w * sizeof *row);
            continue;
        }
        const uint32_t* world =
            &s.world[static_cast<size_t>(from_top / up.zoom) * static_cast<size_t>(up.target_w)];
        // The first world pixel starts at x0, left of the window or on its edge.
        int x = 0;
        for (int run = up.zoom + up.x0; x < s.width; run = up.zoom) {
            const uint32_t pixel = *world++;
            const int end = std::min(x + run, s.width);
            std::fill(row + x, row + end, pixel);
            x = end;
        }
    }
}

namespace {

// ---- The frame's copy -------------------------------------------------------------------------

// What the copy changes of the state SDL set, to put back afterwards.
struct SavedState {
    GLint texture, pack_row_length, pack_alignment, unpack_row_length, unpack_alignment,
        pack_buffer, unpack_buffer;
    GLboolean scissor;
};

SavedState save_state(const GlCalls& gl) {
    SavedState saved{};
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &saved.texture);
    gl.GetIntegerv(GL_PACK_ROW_LENGTH, &saved.pack_row_length);
    gl.GetIntegerv(GL_PACK_ALIGNMENT, &saved.pack_alignment);
    gl.GetIntegerv(GL_UNPACK_ROW_LENGTH, &saved.unpack_row_length);
    gl.GetIntegerv(GL_UNPACK_ALIGNMENT, &saved.unpack_alignment);
    gl.GetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &saved.pack_buffer);
    gl.GetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &saved.unpack_buffer);
    saved.scissor = gl.IsEnabled(GL_SCISSOR_TEST);
    return saved;
}

void restore_state(const GlCalls& gl, const SavedState& saved) {
    gl.BindTexture(GL_TEXTURE_2D, static_cast<GLuint>(saved.texture));
    gl.PixelStorei(GL_PACK_ROW_LENGTH, saved.pack_row_length);
    gl.PixelStorei(GL_PACK_ALIGNMENT, saved.pack_alignment);
    gl.PixelStorei(GL_UNPACK_ROW_LENGTH, saved.unpack_row_length);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, saved.unpack_alignment);
    if (saved.scissor) gl.Enable(GL_SCISSOR_TEST);
}

void turn_off(MemoryScaleUp& s) {
    free_texture(s);
    s.gl = nullptr;
}

} // namespace

void start_memory_scale_up(MemoryScaleUp& s, SDL_Renderer* renderer) {
    s = MemoryScaleUp{};
    if (!renderer_is(renderer, "opengl")) return;
    if (!look_up_all()) return;
    if (!rasterises_on_cpu(reinterpret_cast<const char*>(calls.GetString(GL_RENDERER)))) return;
    s.gl = &calls;
}

void stop_memory_scale_up(MemoryScaleUp& s) {
    if (s.gl != nullptr) free_texture(s);
    s = MemoryScaleUp{};
}

bool scale_up_through_memory(MemoryScaleUp& s, SDL_Renderer* renderer, const ScaleUp& up) {
    if (s.gl == nullptr) return false;
    const GlCalls& gl = *s.gl;
    SDL_RenderFlush(renderer); // the target's quads, still queued in SDL
    drain_errors(gl);
    const SavedState saved = save_state(gl);
    if (saved.pack_buffer != 0 || saved.unpack_buffer != 0) {
        // Pixel buffers would take the pointers below for offsets; SDL binds none.
        turn_off(s);
        return false;
    }
    gl.PixelStorei(GL_PACK_ROW_LENGTH, 0);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    s.world.resize(static_cast<size_t>(up.target_w) * static_cast<size_t>(up.target_h));
    // SDL keeps a target's top row at its GL row 0, so this reads the top row first.
    gl.ReadPixels(0, 0, up.target_w, up.target_h, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
                  s.world.data());
    SDL_SetRenderTarget(renderer, nullptr); // binds the window's framebuffer
    GLint window_framebuffer = 0;
    gl.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &window_framebuffer);
    int window_w = 0, window_h = 0;
    SDL_GetRendererOutputSize(renderer, &window_w, &window_h);
    // Never past what the target covers, should the window have grown since it was made.
    const int out_w = std::min(window_w, up.target_w * up.zoom + up.x0);
    const int out_h = std::min(window_h, up.target_h * up.zoom + up.y0);
    bool done =
        gl.GetError() == GL_NO_ERROR && out_w > 0 && out_h > 0 && ensure_texture(s, out_w, out_h);
    if (done) {
        scale_rows(s, up);
        gl.BindTexture(GL_TEXTURE_2D, s.texture);
        gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, out_w, out_h, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
                         s.window.data());
        if (saved.scissor) gl.Disable(GL_SCISSOR_TEST);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, s.framebuffer);
        // The window's rows run bottom up in GL and the texture's top row is its row 0, so the
        // source is flipped. Mesa keeps window buffers top row first, so to the driver this is
        // an unflipped copy of rows, done with memcpy.
        gl.BlitFramebuffer(0, out_h, out_w, 0, 0, window_h - out_h, out_w, window_h,
                           GL_COLOR_BUFFER_BIT, GL_NEAREST);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(window_framebuffer));
    }
    restore_state(gl, saved);
    done = done && gl.GetError() == GL_NO_ERROR;
    if (!done) turn_off(s);
    return done;
}

} // namespace platform
