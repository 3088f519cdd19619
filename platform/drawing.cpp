// raylib's drawing and text calls, each turned into a textured quad in the batch (batch.cpp).
//
// Solid rectangles sample a white texel of the font texture, so text and rectangles share a
// batch. Inside a world target pass (world_target.cpp) a quad that sits on whole world pixels is
// placed in the target instead. EndDrawing, which presents the frame, is the window's
// (sdl_platform.cpp); it ends the drawing here first.
//
// The per-quad path (place, push_quad, world_target_rect) stays in this file with its callers.
//
// Sections: placing quads | drawing | text
#include <algorithm>
#include <cmath>
#include <cstddef>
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

// Where a rectangle given in world units (inside BeginMode2D) or screen pixels lands in the
// current target; false when none of it is in the window. Most tiles of a frame are off screen,
// so this runs before any texture maths, and drops only what the GPU would clip anyway.
// `whole_texels`: the quad samples whole texels, each over a whole number of pixels.
bool place(float x, float y, float w, float h, bool whole_texels, ScreenRect& r) {
    r = {x, y, x + w, y + h};
    if (layer.in_mode2d) {
        const Camera2D& c = layer.camera;
        r.x0 = (r.x0 - c.target.x) * c.zoom + c.offset.x;
        r.y0 = (r.y0 - c.target.y) * c.zoom + c.offset.y;
        r.x1 = (r.x1 - c.target.x) * c.zoom + c.offset.x;
        r.y1 = (r.y1 - c.target.y) * c.zoom + c.offset.y;
    }
    const bool visible = std::max(r.x0, r.x1) > 0 && std::max(r.y0, r.y1) > 0 &&
                         std::min(r.x0, r.x1) < static_cast<float>(layer.width) &&
                         std::min(r.y0, r.y1) < static_cast<float>(layer.height);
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
} // namespace platform

using namespace platform; // the layer's state and helpers, for the entry points below

// ---- Drawing -----------------------------------------------------------------------------------

void BeginDrawing(void) {
    layer.in_mode2d = false;
}

void platform::finish_drawing() {
    end_world_target();
    flush_batch();
    if (layer.clear_pending) apply_pending_clear();
    layer.last_upscaled_passes = layer.upscaled_passes;
    if (layer.upscaled_passes > 0) layer.world_target_frames++;
    layer.upscaled_passes = 0;
}

// Clears the whole window, as raylib does, even inside BeginMode2D.
void ClearBackground(Color color) {
    if (!layer.ready) return;
    end_world_target();
    flush_batch();
    layer.clear_color = color;
    layer.clear_pending = true;
}

void BeginMode2D(Camera2D camera) {
    end_world_target();
    layer.camera = camera;
    layer.in_mode2d = true;
    if (layer.ready) begin_world_target(camera);
}

void EndMode2D(void) {
    end_world_target();
    layer.in_mode2d = false;
}

void DrawTextureRec(Texture2D texture, Rectangle source, Vector2 position, Color tint) {
    TextureSlot* slot = find_texture(texture.id);
    if (slot == nullptr) return;
    const float w = std::fabs(source.width), h = std::fabs(source.height);
    ScreenRect r;
    const bool whole_texels =
        is_whole(source.x) && is_whole(source.y) && is_whole(w) && is_whole(h);
    if (!place(position.x, position.y, w, h, whole_texels, r)) return;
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

void DrawRectangle(int posX, int posY, int width, int height, Color color) {
    if (!layer.ready || width <= 0 || height <= 0) return;
    ScreenRect r;
    if (!place(static_cast<float>(posX), static_cast<float>(posY), static_cast<float>(width),
               static_cast<float>(height), true, r)) {
        return;
    }
    push_quad(layer.font_texture, r, layer.white_u, layer.white_v, layer.white_u, layer.white_v,
              color);
}

// ---- Text --------------------------------------------------------------------------------------
// raylib's default-font rules: the font is drawn at a whole scale of fontSize / 10 (at least 1),
// with that many pixels between glyphs. A line break moves down one and a half cell heights.

namespace {

int text_scale(int font_size) {
    return std::max(1, font_size / platform::FONT_HEIGHT);
}

// A UTF-8 continuation byte belongs to the character before it, which draws as a single '?'.
bool continues_character(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

} // namespace

void DrawText(const char* text, int posX, int posY, int fontSize, Color color) {
    if (text == nullptr || !layer.ready) return;
    const int scale = text_scale(fontSize);
    const float cell_h = static_cast<float>(platform::FONT_HEIGHT * scale);
    const float line_h = static_cast<float>(platform::FONT_HEIGHT * 3 / 2 * scale);
    float x = static_cast<float>(posX), y = static_cast<float>(posY);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; p++) {
        if (*p == '\n') {
            x = static_cast<float>(posX);
            y += line_h;
            continue;
        }
        if (continues_character(*p)) continue;
        const platform::Glyph& g = platform::font_glyph(*p);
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

int MeasureText(const char* text, int fontSize) {
    if (text == nullptr) return 0;
    const int scale = text_scale(fontSize);
    int widest = 0, line = 0, glyphs = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text);; p++) {
        if (*p == '\n' || *p == '\0') {
            if (glyphs > 0) widest = std::max(widest, line + (glyphs - 1) * scale);
            if (*p == '\0') return widest;
            line = glyphs = 0;
            continue;
        }
        if (continues_character(*p)) continue;
        line += platform::font_glyph(*p).width * scale;
        glyphs++;
    }
}
