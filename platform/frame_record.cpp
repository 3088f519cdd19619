// A frame's draw calls, recorded and compared (frame_record.h).
#include "frame_record.h"

#include <cstring>

namespace platform {

// No padding anywhere, so equal bytes are equal calls.
static_assert(sizeof(TextureCall) == 7 * 4 && sizeof(DrawCall) == 2 * 4 + sizeof(TextureCall));
// With these bounds the texture member sets the union's size: 28 bytes, so 36 for a whole record.
static_assert(sizeof(Camera2D) <= sizeof(TextureCall) && sizeof(TextCall) <= sizeof(TextureCall));

namespace {

bool same_bytes(const void* a, const void* b, size_t n) {
    // An empty vector's data() may be null, which memcmp must not be given even for zero bytes.
    return n == 0 || std::memcmp(a, b, n) == 0;
}

} // namespace

DrawCall blank_call(DrawKind kind, Color color) {
    DrawCall call;
    // An empty initialiser would promise zeros only for the union's first member, the camera, not
    // the bytes past it.
    std::memset(&call, 0, sizeof call);
    call.kind = kind;
    call.color = color;
    return call;
}

void add_call(FrameRecord& r, const DrawCall& call) {
    const bool draws = call.kind == DrawKind::texture || call.kind == DrawKind::rectangle ||
                       call.kind == DrawKind::text;
    // Tested before drawn_on is updated: a rectangle followed by a clear leaves clears_first
    // false.
    if (call.kind == DrawKind::clear && !r.drawn_on) r.clears_first = true;
    r.drawn_on = r.drawn_on || draws;
    r.calls.push_back(call);
}

void add_text_call(FrameRecord& r, DrawCall call, const char* text, uint32_t length) {
    // An offset, taken before the append, survives reallocation: "ab" then "cde" start at 0 and 2.
    call.text.start = static_cast<uint32_t>(r.text.size());
    call.text.length = length;
    r.text.insert(r.text.end(), text, text + length);
    add_call(r, call);
}

void restart_record(FrameRecord& r, bool in_mode2d, const Camera2D& camera) {
    r.calls.clear();
    r.text.clear();
    r.starts_in_mode2d = in_mode2d;
    // Frames starting outside the mode then compare equal whatever camera was passed.
    std::memset(&r.start_camera, 0, sizeof r.start_camera);
    if (in_mode2d) r.start_camera = camera; // outside the mode the camera draws nothing
    r.clears_first = false;
    r.drawn_on = false;
}

bool same_calls(const FrameRecord& a, const FrameRecord& b) {
    // Sizes go first, since the byte counts below come from `a` alone and would overrun a shorter
    // `b`.
    return a.calls.size() == b.calls.size() && a.text.size() == b.text.size() &&
           a.starts_in_mode2d == b.starts_in_mode2d &&
           same_bytes(&a.start_camera, &b.start_camera, sizeof a.start_camera) &&
           same_bytes(a.calls.data(), b.calls.data(), a.calls.size() * sizeof(DrawCall)) &&
           same_bytes(a.text.data(), b.text.data(), a.text.size());
}

} // namespace platform
