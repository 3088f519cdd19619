// A copy of the last picture drawn, on SDL's OpenGL renderer (gl_picture_copy.h).
//
// It works with the renderer's context, so what GL state it changes (the framebuffers bound, the
// scissor test) is put back as SDL left it: SDL caches its state.
#include "gl_picture_copy.h"

#include "gl_calls.h"
#include "platform_state.h"

namespace platform {

namespace {

void free_copy(GlPictureCopy& c) {
    if (c.framebuffer != 0) c.gl->DeleteFramebuffers(1, &c.framebuffer);
    if (c.texture != 0) c.gl->DeleteTextures(1, &c.texture);
    c.framebuffer = c.texture = 0;
    c.width = c.height = 0;
}

// Made again only when the window's size changes.
bool ensure_copy(GlPictureCopy& c, int w, int h) {
    if (c.texture != 0 && c.width == w && c.height == h) return true;
    const GlCalls& gl = *c.gl;
    free_copy(c);
    GLint bound_texture = 0, read_framebuffer = 0;
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &bound_texture);
    gl.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_framebuffer);
    gl.GenTextures(1, &c.texture);
    gl.BindTexture(GL_TEXTURE_2D, c.texture);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    // Unsized, in the window's byte order, so that a driver may copy between the two as memory.
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
                  nullptr);
    gl.BindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound_texture));
    gl.GenFramebuffers(1, &c.framebuffer);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, c.framebuffer);
    gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, c.texture, 0);
    const bool complete = gl.CheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_framebuffer));
    if (!complete || gl.GetError() != GL_NO_ERROR) {
        free_copy(c);
        return false;
    }
    c.width = w;
    c.height = h;
    return true;
}

enum class Way { into_copy, out_of_copy };

// One blit between the window's framebuffer and the copy's. The copy holds the window's rows top
// row first, as Mesa keeps window buffers, so each blit flips: to such a driver a copy of rows.
bool blit(GlPictureCopy& c, SDL_Renderer* renderer, Way way) {
    if (c.gl == nullptr) return false;
    const GlCalls& gl = *c.gl;
    SDL_RenderFlush(renderer); // what SDL still holds of the frame goes first
    drain_gl_errors(gl);
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(renderer, &w, &h);
    // A window resized since the copy, its event not yet seen: the frame is drawn instead.
    if (way == Way::out_of_copy && (c.width != w || c.height != h)) return false;
    GLint read = 0, draw = 0;
    gl.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
    gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw); // the window's: it is the target
    const GLboolean scissor = gl.IsEnabled(GL_SCISSOR_TEST);
    bool done = w > 0 && h > 0 && (way == Way::out_of_copy || ensure_copy(c, w, h));
    if (done) {
        if (scissor) gl.Disable(GL_SCISSOR_TEST);
        if (way == Way::into_copy) {
            gl.BindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(draw));
            gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, c.framebuffer);
        } else {
            gl.BindFramebuffer(GL_READ_FRAMEBUFFER, c.framebuffer);
        }
        gl.BlitFramebuffer(0, 0, w, h, 0, h, w, 0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read));
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(draw));
        if (scissor) gl.Enable(GL_SCISSOR_TEST);
        done = gl.GetError() == GL_NO_ERROR;
    }
    if (!done) {
        free_copy(c);
        c.gl = nullptr;
    }
    return done;
}

} // namespace

void start_picture_copy(GlPictureCopy& c, SDL_Renderer* renderer) {
    c = GlPictureCopy{};
    if (renderer_is(renderer, "opengl")) c.gl = look_up_gl_calls();
}

void stop_picture_copy(GlPictureCopy& c) {
    if (c.gl != nullptr) free_copy(c);
    c = GlPictureCopy{};
}

bool copy_picture(GlPictureCopy& c, SDL_Renderer* renderer) {
    return blit(c, renderer, Way::into_copy);
}

bool put_picture_back(GlPictureCopy& c, SDL_Renderer* renderer) {
    return blit(c, renderer, Way::out_of_copy);
}

} // namespace platform
