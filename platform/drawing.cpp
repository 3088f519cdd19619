// raylib's drawing and text calls, each turned into a textured quad in the batch (batch.cpp).
//
// The entry points only record their calls (frame_record.h), leaving out what lands wholly off
// the window; EndDrawing (sdl_platform.cpp) then has the frame drawn here from its record, or
// keeps the picture of the last frame drawn when the calls are the same (kept_frames.cpp).
//
// Solid rectangles sample a white texel of the font texture, so text and rectangles share a
// batch. Inside a world target pass (world_target.cpp) a quad that sits on whole world pixels is
// placed in the target instead.
//
// The per-quad path (place, push_quad, world_target_rect) stays in this file with its callers.
//
// Sections: placing quads | drawing a recorded frame | recording | text
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "font.h"
#include "platform_state.h"

namespace platform {

// ---- Placing quads -----------------------------------------------------------------------------

namespace {

struct ScreenRect {
    float x0, y0, x1, y1;
};

// The rectangle in the world target for a quad whose plain screen rectangle is `screen`; false
// when the quad does not sit on whole world pixels there.
bool world_target_rect(float x, float y, float w, float h, const ScreenRect& screen,
                       ScreenRect& r) {
    r = {x - layer.world_x0, y - layer.world_y0, (x + w) - layer.world_x0,
         (y + h) - layer.world_y0};
    if (!is_whole(r.x0) || !is_whole(r.y0) || !is_whole(r.x1) || !is_whole(r.y1)) return false;
    const float z = static_cast<float>(layer.world_zoom);
    const float sx = static_cast<float>(layer.world_screen_x0);
    const float sy = static_cast<float>(layer.world_screen_y0);
    return screen.x0 == r.x0 * z + sx && screen.x1 == r.x1 * z + sx && screen.y0 == r.y0 * z + sy &&
           screen.y1 == r.y1 * z + sy;
}

// Where a rectangle given in world units (inside BeginMode2D) or screen pixels lands on screen;
// false when none of it is in the window, which drops only what the GPU would clip anyway.
bool on_screen(float x, float y, float w, float h, ScreenRect& r) {
    r = {x, y, x + w, y + h};
    if (layer.in_mode2d) {
        const Camera2D& c = layer.camera;
        r.x0 = (r.x0 - c.target.x) * c.zoom + c.offset.x;
        r.y0 = (r.y0 - c.target.y) * c.zoom + c.offset.y;
        r.x1 = (r.x1 - c.target.x) * c.zoom + c.offset.x;
        r.y1 = (r.y1 - c.target.y) * c.zoom + c.offset.y;
    }
    return std::max(r.x0, r.x1) > 0 && std::max(r.y0, r.y1) > 0 &&
           std::min(r.x0, r.x1) < static_cast<float>(layer.width) &&
           std::min(r.y0, r.y1) < static_cast<float>(layer.height);
}

// Where that rectangle lands in the current target; false when none of it is in the window.
// `whole_texels`: the quad samples whole texels, each over a whole number of pixels.
bool place(float x, float y, float w, float h, bool whole_texels, ScreenRect& r) {
    const bool visible = on_screen(x, y, w, h, r);
    if (!visible || !layer.to_world_target) return visible;
    ScreenRect t;
    if (whole_texels && world_target_rect(x, y, w, h, r, t)) {
        r = t;
    } else {
        end_world_target();
    }
    return true;
}

// (u0, v0) and (u1, v1) are the texture coordinates of the top-left and bottom-right corners.
void push_quad(SDL_Texture* texture, const ScreenRect& r, float u0, float v0, float u1, float v1,
               Color tint) {
    if (layer.clear_pending) apply_pending_clear(); // the batch is empty: nothing drawn since
    if (texture != layer.batch_texture) {
        flush_batch();
        layer.batch_texture = texture;
    } else if (layer.quads == BATCH_QUADS) {
        flush_batch();
    }
    const SDL_Color col = {tint.r, tint.g, tint.b, tint.a};
    SDL_Vertex* v = &layer.vertices[static_cast<size_t>(layer.quads) * 4];
    v[0] = {{r.x0, r.y0}, col, {u0, v0}};
    v[1] = {{r.x1, r.y0}, col, {u1, v0}};
    v[2] = {{r.x1, r.y1}, col, {u1, v1}};
    v[3] = {{r.x0, r.y1}, col, {u0, v1}};
    layer.quads++;
}

} // namespace

// ---- Drawing a recorded frame ------------------------------------------------------------------

namespace {

void draw_texture(const TextureCall& call, Color tint) {
    TextureSlot* slot = find_texture(call.id);
    if (slot == nullptr) return; // unloaded since the call
    const Rectangle& source = call.source;
    const float w = std::fabs(source.width), h = std::fabs(source.height);
    ScreenRect r;
    const bool whole_texels =
        is_whole(source.x) && is_whole(source.y) && is_whole(w) && is_whole(h);
    if (!place(call.position.x, call.position.y, w, h, whole_texels, r)) return;
    const float tw = static_cast<float>(slot->width), th = static_cast<float>(slot->height);
    float u0 = source.x / tw, u1 = (source.x + w) / tw;
    float v0 = source.y / th, v1 = (source.y + h) / th;
    if (source.width < 0) std::swap(u0, u1); // a negative size mirrors, as in raylib
    if (source.height < 0) std::swap(v0, v1);
    if (SDL_Texture* copy = tinted_copy(*slot, tint)) {
        push_quad(copy, r, u0, v0, u1, v1, WHITE);
    } else {
        push_quad(slot->texture, r, u0, v0, u1, v1, tint);
    }
}

void draw_rectangle(const RectangleCall& call, Color color) {
    ScreenRect r;
    if (!place(static_cast<float>(call.x), static_cast<float>(call.y),
               static_cast<float>(call.width), static_cast<float>(call.height), true, r)) {
        return;
    }
    push_quad(layer.font_texture, r, layer.white_u, layer.white_v, layer.white_u, layer.white_v,
              color);
}

void draw_text(const char* text, const TextCall& call, Color color); // below, with the font rules

void draw_call(const FrameRecord& record, const DrawCall& call) {
    switch (call.kind) {
    case DrawKind::begin_drawing:
        end_world_target();
        layer.in_mode2d = false;
        break;
    case DrawKind::clear: // the whole window, as raylib clears it, even inside BeginMode2D
        end_world_target();
        flush_batch();
        layer.clear_color = call.color;
        layer.clear_pending = true;
        break;
    case DrawKind::begin_mode2d:
        end_world_target();
        layer.camera = call.camera;
        layer.in_mode2d = true;
        begin_world_target(call.camera);
        break;
    case DrawKind::end_mode2d:
        end_world_target();
        layer.in_mode2d = false;
        break;
    case DrawKind::texture:
        draw_texture(call.texture, call.color);
        break;
    case DrawKind::rectangle:
        draw_rectangle(call.rectangle, call.color);
        break;
    case DrawKind::text:
        draw_text(&record.text[call.text.start], call.text, call.color);
        break;
    }
}

} // namespace

// The calls go to the renderer in the order they came, from the 2D mode the first one saw; the
// mode they leave is the one the entry points left.
void draw_recorded_calls() {
    const FrameRecord& record = layer.recording;
    layer.in_mode2d = record.starts_in_mode2d;
    if (record.starts_in_mode2d) layer.camera = record.start_camera;
    for (const DrawCall& call : record.calls)
        draw_call(record, call);
}

void finish_drawing() {
    end_world_target();
    flush_batch();
    if (layer.clear_pending) apply_pending_clear();
    layer.last_upscaled_passes = layer.upscaled_passes;
    if (layer.upscaled_passes > 0) layer.world_target_frames++;
    layer.upscaled_passes = 0;
}

// ---- Recording ---------------------------------------------------------------------------------

namespace {

// A frame holds a few hundred calls on screen. One that would hold more than these is drawn in
// parts, as it goes, so that what a frame keeps in memory stays bounded.
constexpr size_t MAX_RECORDED_CALLS = 1 << 18;
constexpr size_t MAX_RECORDED_TEXT = 1 << 20;

void record(const DrawCall& call) {
    add_call(layer.recording, call);
    if (layer.recording.calls.size() >= MAX_RECORDED_CALLS) draw_recorded_part();
}

void record_text(const DrawCall& call, const char* text, size_t length) {
    add_text_call(layer.recording, call, text, static_cast<uint32_t>(length));
    if (layer.recording.calls.size() >= MAX_RECORDED_CALLS ||
        layer.recording.text.size() >= MAX_RECORDED_TEXT) {
        draw_recorded_part();
    }
}

} // namespace

void draw_recorded_part() {
    draw_recorded_calls();
    layer.drawn_in_parts = true;
    restart_record(layer.recording, layer.in_mode2d, layer.camera);
}

} // namespace platform

using namespace platform; // the layer's state and helpers, for the entry points below

void BeginDrawing(void) {
    if (layer.ready) record(blank_call(DrawKind::begin_drawing, BLANK));
    layer.in_mode2d = false;
}

void ClearBackground(Color color) {
    if (layer.ready) record(blank_call(DrawKind::clear, color));
}

void BeginMode2D(Camera2D camera) {
    layer.camera = camera;
    layer.in_mode2d = true;
    if (!layer.ready) return;
    DrawCall call = blank_call(DrawKind::begin_mode2d, BLANK);
    call.camera = camera;
    record(call);
}

void EndMode2D(void) {
    layer.in_mode2d = false;
    if (layer.ready) record(blank_call(DrawKind::end_mode2d, BLANK));
}

// Most tiles of a frame are off screen, so they are dropped here, before any texture maths.
void DrawTextureRec(Texture2D texture, Rectangle source, Vector2 position, Color tint) {
    if (!layer.ready || find_texture(texture.id) == nullptr) return;
    ScreenRect r;
    if (!on_screen(position.x, position.y, std::fabs(source.width), std::fabs(source.height), r))
        return;
    DrawCall call = blank_call(DrawKind::texture, tint);
    call.texture = {texture.id, source, position};
    record(call);
}

void DrawRectangle(int posX, int posY, int width, int height, Color color) {
    if (!layer.ready || width <= 0 || height <= 0) return;
    ScreenRect r;
    if (!on_screen(static_cast<float>(posX), static_cast<float>(posY), static_cast<float>(width),
                   static_cast<float>(height), r)) {
        return;
    }
    DrawCall call = blank_call(DrawKind::rectangle, color);
    call.rectangle = {posX, posY, width, height};
    record(call);
}

// ---- Text --------------------------------------------------------------------------------------
// raylib's default-font rules: the font is drawn at a whole scale of fontSize / 10 (at least 1),
// with that many pixels between glyphs. A line break moves down one and a half cell heights.

namespace platform {
namespace {

int text_scale(int font_size) {
    return std::max(1, font_size / FONT_HEIGHT);
}

// A UTF-8 continuation byte belongs to the character before it, which draws as a single '?'.
bool continues_character(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

void draw_text(const char* text, const TextCall& call, Color color) {
    const int scale = text_scale(call.font_size);
    const float cell_h = static_cast<float>(FONT_HEIGHT * scale);
    const float line_h = static_cast<float>(FONT_HEIGHT * 3 / 2 * scale);
    float x = static_cast<float>(call.x), y = static_cast<float>(call.y);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (const unsigned char* p = bytes; p != bytes + call.length; p++) {
        if (*p == '\n') {
            x = static_cast<float>(call.x);
            y += line_h;
            continue;
        }
        if (continues_character(*p)) continue;
        const Glyph& g = font_glyph(*p);
        const float w = static_cast<float>(g.width * scale);
        ScreenRect r;
        if (*p != ' ' && place(x, y, w, cell_h, true, r)) {
            const float u0 = static_cast<float>(g.x) / layer.font_width;
            const float u1 = static_cast<float>(g.x + g.width) / layer.font_width;
            push_quad(layer.font_texture, r, u0, 0, u1, 1, color);
        }
        x += w + static_cast<float>(scale);
    }
}

} // namespace
} // namespace platform

// Each glyph is dropped or placed when the frame is drawn.
void DrawText(const char* text, int posX, int posY, int fontSize, Color color) {
    if (text == nullptr || text[0] == '\0' || !layer.ready) return;
    DrawCall call = blank_call(DrawKind::text, color);
    call.text.x = posX;
    call.text.y = posY;
    call.text.font_size = fontSize;
    record_text(call, text, std::strlen(text));
}

int MeasureText(const char* text, int fontSize) {
    if (text == nullptr) return 0;
    const int scale = platform::text_scale(fontSize);
    int widest = 0, line = 0, glyphs = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text);; p++) {
        if (*p == '\n' || *p == '\0') {
            if (glyphs > 0) widest = std::max(widest, line + (glyphs - 1) * scale);
            if (*p == '\0') return widest;
            line = glyphs = 0;
            continue;
        }
        if (platform::continues_character(*p)) continue;
        line += platform::font_glyph(*p).width * scale;
        glyphs++;
    }
}
