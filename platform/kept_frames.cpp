// Which frames are drawn, and which keep the picture the window already shows.
//
// A frame whose draw calls are the same as those of the last frame drawn would draw the same
// pixels, so it is not drawn again: EndDrawing presents the picture the layer holds. Standing
// still nothing on screen changes, and walking the picture changes once a step, so most frames
// cost only their calls' recording (frame_record.h) and the present. Presents go on once a frame,
// on their deadlines, so the frame rate, the pacing and GetFrameTime are those of drawn frames.
//
// On SDL's software renderer the picture is held by the window's surface, which the renderer
// draws into and which keeps the last frame drawn until the next one is; the display server
// holds what it was last given. A kept frame gives it nothing new, yet still waits for its
// answer, as a drawn one does. OpenGL's back buffer is undefined after each swap, so there the
// picture is held by a copy (gl_picture_copy.h), made from the second of two frames with the same
// calls and blitted back for each kept frame: one blit instead of the frame's drawing.
//
// A frame is drawn afresh whatever its calls when the picture may be spoilt or was never made:
// the first frame, a frame that does not clear the window before it draws (its picture builds on
// the last one), a window shown, exposed, resized or restored, a renderer whose targets or device
// were reset, a texture loaded or unloaded (an id may now name other texels), a present that
// failed, a copy that could not be put back, and a frame too big to record whole (drawing.cpp
// draws it in parts, as it comes).
#include <atomic>
#include <utility>

#include "gl_picture_copy.h"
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
    layer.presents_surface = renderer_is(layer.renderer, "software");
    layer.picture_held = false;
    layer.window_id = SDL_GetWindowID(layer.window);
    start_picture_copy(layer.picture_copy, layer.renderer);
    picture_spoilt = true;
    SDL_AddEventWatch(watch_picture, nullptr);
}

void stop_keeping_frames() {
    SDL_DelEventWatch(watch_picture, nullptr);
    stop_picture_copy(layer.picture_copy);
}

void spoil_picture() {
    picture_spoilt = true;
}

FrameWay frame_way() {
    // Cleared whatever the answer: whatever spoilt the picture came before this frame's drawing.
    const bool spoilt = picture_spoilt.exchange(false);
    layer.same_picture = !spoilt && !layer.drawn_in_parts && layer.recording.clears_first &&
                         same_calls(layer.recording, layer.drawn);
    if (!layer.same_picture || layer.draw_every_frame) return FrameWay::draw;
    if (layer.picture_held) return FrameWay::keep;
    return layer.picture_copy.gl != nullptr ? FrameWay::draw_and_copy : FrameWay::draw;
}

bool show_kept_picture() {
    if (layer.presents_surface) return true; // the window's surface has it
    if (put_picture_back(layer.picture_copy, layer.renderer)) return true;
    layer.picture_held = false;
    return false;
}

void end_frame_record(FrameWay way) {
    layer.frame_drawn = way != FrameWay::keep;
    if (way == FrameWay::draw_and_copy) {
        layer.picture_held = copy_picture(layer.picture_copy, layer.renderer);
    } else if (way == FrameWay::draw) {
        // A frame drawn in full with the held picture's calls leaves that picture as it was.
        layer.picture_held = layer.presents_surface || (layer.picture_held && layer.same_picture);
    }
    if (layer.frame_drawn) {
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
