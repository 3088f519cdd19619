// Which frames are drawn, and which keep the picture the window already shows.
//
// A frame whose draw calls are the same as those of the last frame drawn would draw the same
// pixels, so it is not drawn again: EndDrawing presents the picture the window has. Standing
// still nothing on screen changes, and walking the picture changes once a step, so most frames
// cost only their calls' recording (frame_record.h) and the present. Presents go on once a frame,
// on their deadlines, so the frame rate, the pacing and GetFrameTime are those of drawn frames.
//
// Only SDL's software renderer keeps its picture: it draws into the window's surface, which holds
// the last frame drawn until the next one is, and the display server holds what it was last
// given. A kept frame gives it nothing new, yet still waits for its answer, as a drawn one does.
// OpenGL's back buffer is undefined after each swap, so there every frame is drawn. (Keeping
// a copy of the picture and blitting it back for each kept frame cut OpenGL's CPU at the cap
// tenfold on Mesa's llvmpipe, but under a busy loop per core its presents spread twice as wide:
// bench/README.md, "Frames not drawn again".)
//
// A frame is drawn afresh whatever its calls when the picture may be spoilt or was never made:
// the first frame, a frame that does not clear the window before it draws (its picture builds on
// the last one), a window shown, exposed, resized or restored, a renderer whose targets or device
// were reset, a texture loaded or unloaded (an id may now name other texels), a present that
// failed, and a frame too big to record whole (drawing.cpp draws it in parts, as it comes).
#include <atomic>
#include <utility>

#include "platform_state.h"

namespace platform {

namespace {

// Set by SDL's event watch, which runs on whichever thread queues an event, and by the presenter
// thread's present; read and cleared by the frame thread.
std::atomic<bool> picture_spoilt{true};

bool spoils_picture(const SDL_Event& e) {
    if (e.type == SDL_RENDER_TARGETS_RESET || e.type == SDL_RENDER_DEVICE_RESET) return true;
    // Another window of the program (the frame benchmark's bare frame has one) is not this one.
    if (e.type != SDL_WINDOWEVENT || e.window.windowID != layer.window_id) return false;
    switch (e.window.event) {
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_EXPOSED:
    case SDL_WINDOWEVENT_RESIZED:
    case SDL_WINDOWEVENT_SIZE_CHANGED:
    case SDL_WINDOWEVENT_MAXIMIZED:
    case SDL_WINDOWEVENT_RESTORED:
    case SDL_WINDOWEVENT_DISPLAY_CHANGED:
        return true;
    default:
        return false;
    }
}

// Sees every event as it is queued, before the frame loop polls it, whoever handles it then.
int SDLCALL watch_picture(void* /*userdata*/, SDL_Event* e) {
    if (spoils_picture(*e)) picture_spoilt = true;
    return 0;
}

} // namespace

void start_keeping_frames() {
    layer.keeps_pictures = renderer_is(layer.renderer, "software");
    layer.window_id = SDL_GetWindowID(layer.window);
    picture_spoilt = true;
    SDL_AddEventWatch(watch_picture, nullptr);
}

void stop_keeping_frames() {
    SDL_DelEventWatch(watch_picture, nullptr);
}

void spoil_picture() {
    picture_spoilt = true;
}

bool frame_needs_drawing() {
    // Cleared whatever the answer: whatever spoilt the picture came before this frame's drawing.
    const bool spoilt = picture_spoilt.exchange(false);
    return spoilt || !layer.keeps_pictures || layer.draw_every_frame || layer.drawn_in_parts ||
           !layer.recording.clears_first || !same_calls(layer.recording, layer.drawn);
}

void end_frame_record(bool drawn) {
    if (drawn) {
        std::swap(layer.recording, layer.drawn); // the vectors swap, keeping both capacities
        layer.frames_drawn++;
    } else {
        layer.last_upscaled_passes = 0;
    }
    // Only the last part of a frame drawn in parts is recorded; what the next frame is compared
    // with then. When that part clears first, the picture is that part's alone, as the comparison
    // needs; when it does not, neither does a next frame with the same calls, which is drawn.
    layer.drawn_in_parts = false;
    restart_record(layer.recording, layer.in_mode2d, layer.camera);
}

// SDL's own present puts the whole surface on screen; this puts what the frame drew, and for a
// kept frame only asks the display for its answer. SDL_GetWindowSizeInPixels is what SDL's
// present covers.
void present_window_surface() {
    SDL_Rect whole = {0, 0, 0, 0};
    SDL_GetWindowSizeInPixels(layer.window, &whole.w, &whole.h);
    if (SDL_UpdateWindowSurfaceRects(layer.window, &whole, layer.frame_drawn ? 1 : 0) != 0)
        picture_spoilt = true;
}

} // namespace platform
