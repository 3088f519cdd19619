// A frame's draw calls, as raylib's drawing entry points received them: recorded between one
// EndDrawing and the next, drawn by EndDrawing (drawing.cpp), and compared with those of the last
// frame drawn, whose picture the window may still show (kept_frames.cpp).
//
// Calls are compared bit for bit, never as numbers: calls that are the same bits draw the same
// pixels. Two that differ only in ways no pixel shows (0.0 and -0.0, say) are simply drawn again.
#pragma once

#include "raylib.h"

#include <cstdint>
#include <vector>

namespace platform {

enum class DrawKind : uint32_t {
    begin_drawing, // BeginDrawing: the camera's transform is dropped
    clear,         // ClearBackground(color)
    begin_mode2d,  // BeginMode2D(camera)
    end_mode2d,    // EndMode2D
    texture,       // DrawTextureRec(texture, source, position, color)
    rectangle,     // DrawRectangle(x, y, width, height, color)
    text,          // DrawText(text, x, y, font_size, color)
};

struct TextureCall {
    uint32_t id;
    Rectangle source;
    Vector2 position;
};

struct RectangleCall {
    int32_t x, y, width, height;
};

struct TextCall {
    int32_t x, y, font_size;
    uint32_t start, length; // its bytes in FrameRecord::text
};

// Every field is 4 bytes wide, so the record has no padding; each call is zeroed whole before it
// is filled, so the bytes past its kind's part of the union are zero too, and a comparison of the
// bytes is a comparison of the calls.
struct DrawCall {
    DrawKind kind;
    Color color; // the tint, or the clear, rectangle or text colour
    union {
        Camera2D camera;
        TextureCall texture;
        RectangleCall rectangle;
        TextCall text;
    };
};

struct FrameRecord {
    std::vector<DrawCall> calls;
    std::vector<char> text; // the bytes of its DrawText calls, one after another
    // The 2D mode at the first call: raylib keeps a camera's transform past EndDrawing.
    bool starts_in_mode2d = false;
    Camera2D start_camera{};
    // A clear came before any drawing, so the picture owes nothing to the frame before it.
    bool clears_first = false;
    bool drawn_on = false; // a texture, rectangle or text call came
};

// A call of `kind` and `color` with the rest zeroed.
DrawCall blank_call(DrawKind kind, Color color);

// Appends a call, and for text its bytes; the vectors keep their capacity from frame to frame, so
// a steady frame allocates nothing.
void add_call(FrameRecord& r, const DrawCall& call);
void add_text_call(FrameRecord& r, DrawCall call, const char* text, uint32_t length);

// Empties `r` for a frame that starts in this 2D mode.
void restart_record(FrameRecord& r, bool in_mode2d, const Camera2D& camera);

// Whether the two draw the same picture: the same calls, texts and starting mode.
bool same_calls(const FrameRecord& a, const FrameRecord& b);

} // namespace platform
