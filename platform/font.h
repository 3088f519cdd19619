// The layer's built-in pixel font for ASCII 32-126, drawn as text art in font.cpp.
#pragma once

#include <cstdint>
#include <vector>

namespace platform {

constexpr int FONT_HEIGHT = 10; // every glyph cell, in font pixels
constexpr int FIRST_GLYPH = 32;
constexpr int LAST_GLYPH = 126;
constexpr int GLYPH_COUNT = LAST_GLYPH - FIRST_GLYPH + 1;

// A glyph's column in the atlas; it spans the atlas's full height.
struct Glyph {
    int x;
    int width;
};

// White glyphs in the alpha channel, plus one opaque white texel so solid rectangles can go
// through the same texture as text and not break the batch.
struct FontAtlas {
    int width = 0;
    int height = FONT_HEIGHT;
    std::vector<uint8_t> rgba; // width * height pixels, R G B A bytes
    int white_x = 0;
    int white_y = 0;
};

FontAtlas build_font_atlas();

// Bytes outside 32-126 get the glyph of '?'.
const Glyph& font_glyph(unsigned char c);

} // namespace platform
