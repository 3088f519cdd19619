// The built-in font. Each strip below lists its characters, then the ten rows of their glyphs
// side by side: '#' is ink, '.' is blank, and one space column separates neighbouring glyphs.
// A glyph is as wide as its art; capitals sit on rows 1-7, descenders reach rows 8-9.
// Edit the art freely: the static_asserts below the table reject a malformed strip at compile
// time.
#include "font.h"

#include <array>
#include <cstddef>

namespace platform {
namespace {

// The compile-time layout and the run-time atlas build both read this art through read_strip, so
// they see the same glyph boundaries. Nothing states a glyph's width: it comes from where the
// spaces fall in the rows.
struct Strip {
    // One character per glyph, in the order the art shows them. Strips may come in any order,
    // since a glyph is stored by its character code and not by its position here.
    const char* chars;
    // A strip with fewer than FONT_HEIGHT rows leaves null pointers at the end, and reading one
    // while LAYOUT is computed stops the build; extra rows are rejected as too many initializers.
    const char* rows[FONT_HEIGHT];
};

// clang-format off
constexpr Strip STRIPS[] = {
    {" !\"#$%&'()*+,-.",
     {"... . ... ..... ..#.. ..... ..... . ... ... ..... ..... .. .... .",
      "... # #.# .#.#. .#### ##..# .##.. # ..# #.. ..... ..... .. .... .",
      "... # #.# .#.#. #.#.. ##..# #..#. # .#. .#. ..#.. ..#.. .. .... .",
      "... # ... ##### #.#.. ...#. #.#.. . #.. ..# #.#.# ..#.. .. .... .",
      "... # ... .#.#. .###. ..#.. .#... . #.. ..# .###. ##### .. #### .",
      "... # ... ##### ..#.# .#... #.#.# . #.. ..# #.#.# ..#.. .. .... .",
      "... . ... .#.#. ..#.# #..## #..#. . .#. .#. ..#.. ..#.. .# .... .",
      "... # ... .#.#. ####. #..## .##.# . ..# #.. ..... ..... .# .... #",
      "... . ... ..... ..#.. ..... ..... . ... ... ..... ..... #. .... .",
      "... . ... ..... ..... ..... ..... . ... ... ..... ..... .. .... ."}},
    {"/0123456789:",
     {"..... ..... ... ..... ..... ..... ..... ..... ..... ..... ..... .",
      "....# .###. .#. .###. ####. ...#. ##### ..##. ##### .###. .###. .",
      "....# #...# ##. #...# ....# ..##. #.... .#... ....# #...# #...# .",
      "...#. #..## .#. ....# ....# .#.#. ####. #.... ...#. #...# #...# #",
      "..#.. #.#.# .#. ...#. .###. #..#. ....# ####. ..#.. .###. .#### .",
      ".#... ##..# .#. ..#.. ....# ##### ....# #...# .#... #...# ....# .",
      "#.... #...# .#. .#... ....# ...#. #...# #...# .#... #...# ...#. .",
      "#.... .###. ### ##### ####. ...#. .###. .###. .#... .###. .##.. #",
      "..... ..... ... ..... ..... ..... ..... ..... ..... ..... ..... .",
      "..... ..... ... ..... ..... ..... ..... ..... ..... ..... ..... ."}},
    {";<=>?@ABCDEF",
     {".. .... .... .... ..... ..... ..... ..... ..... ..... ..... .....",
      ".. ...# .... #... .###. .###. .###. ####. .###. ####. ##### #####",
      ".. ..#. .... .#.. #...# #...# #...# #...# #...# #...# #.... #....",
      ".# .#.. #### ..#. ....# #.### #...# #...# #.... #...# #.... #....",
      ".. #... .... ...# ...#. #.#.# ##### ####. #.... #...# ####. ####.",
      ".. .#.. #### ..#. ..#.. #.### #...# #...# #.... #...# #.... #....",
      ".. ..#. .... .#.. ..... #.... #...# #...# #...# #...# #.... #....",
      ".# ...# .... #... ..#.. .###. #...# ####. .###. ####. ##### #....",
      "#. .... .... .... ..... ..... ..... ..... ..... ..... ..... .....",
      ".. .... .... .... ..... ..... ..... ..... ..... ..... ..... ....."}},
    {"GHIJKLMNOPQ",
     {"..... ..... ... ..... ..... ..... ..... ..... ..... ..... .....",
      ".###. #...# ### ..### #...# #.... #...# #...# .###. ####. .###.",
      "#...# #...# .#. ...#. #..#. #.... ##.## #...# #...# #...# #...#",
      "#.... #...# .#. ...#. #.#.. #.... #.#.# ##..# #...# #...# #...#",
      "#.### ##### .#. ...#. ##... #.... #.#.# #.#.# #...# ####. #...#",
      "#...# #...# .#. #..#. #.#.. #.... #...# #..## #...# #.... #.#.#",
      "#...# #...# .#. #..#. #..#. #.... #...# #...# #...# #.... #..#.",
      ".#### #...# ### .##.. #...# ##### #...# #...# .###. #.... .##.#",
      "..... ..... ... ..... ..... ..... ..... ..... ..... ..... .....",
      "..... ..... ... ..... ..... ..... ..... ..... ..... ..... ....."}},
    {"RSTUVWXYZ[\\",
     {"..... ..... ..... ..... ..... ..... ..... ..... ..... ... .....",
      "####. .#### ##### #...# #...# #...# #...# #...# ##### ### #....",
      "#...# #.... ..#.. #...# #...# #...# #...# #...# ....# #.. #....",
      "#...# #.... ..#.. #...# #...# #...# .#.#. .#.#. ...#. #.. .#...",
      "####. .###. ..#.. #...# #...# #.#.# ..#.. ..#.. ..#.. #.. ..#..",
      "#.#.. ....# ..#.. #...# #...# #.#.# .#.#. ..#.. .#... #.. ...#.",
      "#..#. ....# ..#.. #...# .#.#. #.#.# #...# ..#.. #.... #.. ....#",
      "#...# ####. ..#.. .###. ..#.. .#.#. #...# ..#.. ##### ### ....#",
      "..... ..... ..... ..... ..... ..... ..... ..... ..... ... .....",
      "..... ..... ..... ..... ..... ..... ..... ..... ..... ... ....."}},
    {"]^_`abcdefgh",
     {"... ..... ..... .. ..... ..... ..... ..... ..... .... ..... .....",
      "### ..#.. ..... #. ..... #.... ..... ....# ..... ..## ..... #....",
      "..# .#.#. ..... .# ..... #.... ..... ....# ..... .#.. ..... #....",
      "..# #...# ..... .. .###. ####. .###. .#### .###. #### .#### ####.",
      "..# ..... ..... .. ....# #...# #.... #...# #...# .#.. #...# #...#",
      "..# ..... ..... .. .#### #...# #.... #...# ##### .#.. #...# #...#",
      "..# ..... ..... .. #...# #...# #.... #...# #.... .#.. #...# #...#",
      "### ..... ..... .. .#### ####. .###. .#### .###. .#.. .#### #...#",
      "... ..... ##### .. ..... ..... ..... ..... ..... .... ....# .....",
      "... ..... ..... .. ..... ..... ..... ..... ..... .... .###. ....."}},
    {"ijklmnopqrstu",
     {". ... .... .. ..... ..... ..... ..... ..... .... ..... .... .....",
      "# ..# #... #. ..... ..... ..... ..... ..... .... ..... .#.. .....",
      ". ... #... #. ..... ..... ..... ..... ..... .... ..... .#.. .....",
      "# ..# #..# #. ##.#. ####. .###. ####. .#### #.## .#### #### #...#",
      "# ..# #.#. #. #.#.# #...# #...# #...# #...# ##.. #.... .#.. #...#",
      "# ..# ##.. #. #.#.# #...# #...# #...# #...# #... .###. .#.. #...#",
      "# ..# #.#. #. #.#.# #...# #...# #...# #...# #... ....# .#.. #...#",
      "# ..# #..# .# #.#.# #...# .###. ####. .#### #... ####. ..## .####",
      ". #.# .... .. ..... ..... ..... #.... ....# .... ..... .... .....",
      ". .#. .... .. ..... ..... ..... #.... ....# .... ..... .... ....."}},
    {"vwxyz{|}~",
     {"..... ..... ..... ..... ..... .... . .... .....",
      "..... ..... ..... ..... ..... ..## # ##.. .....",
      "..... ..... ..... ..... ..... .#.. # ..#. .....",
      "#...# #...# #...# #...# ##### .#.. # ..#. .#...",
      "#...# #...# .#.#. #...# ...#. #... # ...# #.#.#",
      "#...# #.#.# ..#.. #...# ..#.. .#.. # ..#. ...#.",
      ".#.#. #.#.# .#.#. #...# .#... .#.. # ..#. .....",
      "..#.. .#.#. #...# .#### ##### ..## # ##.. .....",
      "..... ..... ..... ....# ..... .... # .... .....",
      "..... ..... ..... .###. ..... .... . .... ....."}},

};
// clang-format on

// ---- Reading the art --------------------------------------------------------------------------

constexpr int length(const char* s) {
    // Written out because std::strlen is not constexpr, and lay_out needs the length during
    // constant evaluation.
    int n = 0;
    while (s[n] != '\0')
        n++;
    return n;
}

// Calls visit(c, first column, width) for each glyph of a strip, left to right. False when the
// rows disagree in length or separators, a row holds a stray character, or the number of glyphs
// is not the number of characters.
template <typename Visit> constexpr bool read_strip(const Strip& strip, Visit visit) {
    // The top row is the reference: its length and its spaces set the columns that the other rows
    // must match.
    const int width = length(strip.rows[0]);
    for (const char* row : strip.rows) {
        // The length is compared before any indexing, so the loop below can't run past the end of
        // a shorter row.
        if (length(row) != width) return false;
        for (int i = 0; i < width; i++) {
            const bool separator = row[i] == ' ';
            // A space must stand in the same column of every row. One used as blank inside a
            // glyph, where '.' belongs, would otherwise split that glyph in some rows only.
            if (separator != (strip.rows[0][i] == ' ')) return false;
            if (!separator && row[i] != '#' && row[i] != '.') return false;
        }
    }
    const int chars = length(strip.chars);
    int glyph = 0;
    int col = 0;
    // From here the top row alone is enough to find the glyphs. In the first strip, "... . ..."
    // gives ' ' at column 0 with width 3, then '!' at column 4 with width 1, then '"' at column 6.
    while (col < width) {
        int end = col;
        while (end < width && strip.rows[0][end] != ' ')
            end++;
        // end == col means a leading space or two spaces in a row. This can fail after earlier
        // glyphs were already visited, so a visitor's results count only when the whole call
        // returns true.
        if (end == col || glyph == chars) return false; // empty glyph or one too many
        visit(strip.chars[glyph], col, end - col);
        glyph++;
        col = end + 1;
    }
    // Catches art that ends before the characters do; the check inside the loop catches the
    // opposite case.
    return glyph == chars;
}

// Holds positions only, no pixels: build_font_atlas draws the ink at these places, and font_glyph
// hands the same entries to the text code.
struct Layout {
    // Indexed by character code minus FIRST_GLYPH, so '?' (63) is entry 31.
    std::array<Glyph, GLYPH_COUNT> glyphs{};
    // While glyphs are being placed this is the next free column; once lay_out returns it is the
    // full width.
    int atlas_width = 0;
    // Once false it stays false, so one bad strip can't be hidden by good ones after it.
    bool ok = true;
};

// Glyphs go into the atlas side by side with a blank column after each, then the white texel.
constexpr Layout lay_out() {
    Layout layout;
    std::array<bool, GLYPH_COUNT> seen{};
    for (const Strip& strip : STRIPS) {
        const bool well_formed = read_strip(strip, [&](char c, int, int width) {
            const int i = static_cast<unsigned char>(c) - FIRST_GLYPH;
            // The range tests come first so that seen is never indexed out of bounds. A repeated
            // character is refused rather than overwriting the earlier glyph's place.
            if (i < 0 || i >= GLYPH_COUNT || seen[i]) {
                layout.ok = false;
                return;
            }
            seen[i] = true;
            // ' ' gets x 0 and width 3, which moves the next free column to 4, where '!' goes. The
            // count carries on across strips: the first one uses 66 columns, so '/' starts at 66.
            layout.glyphs[i] = {layout.atlas_width, width};
            layout.atlas_width += width + 1;
        });
        layout.ok = layout.ok && well_formed;
    }
    // With repeats refused above, this proves that the strips cover all of 32-126, so font_glyph
    // can't return an entry that was never filled in.
    for (bool s : seen)
        layout.ok = layout.ok && s;
    // The column for the white texel. The blank column after the last glyph keeps the two apart.
    layout.atlas_width += 1;
    return layout;
}

// Computed by the compiler, so malformed art fails the build and no layout work is left for run
// time.
constexpr Layout LAYOUT = lay_out();
static_assert(LAYOUT.ok, "font art: a strip is malformed, or a character is missing or repeated");
// font_glyph falls back on '?', so that glyph must have a width to show.
static_assert(LAYOUT.glyphs['?' - FIRST_GLYPH].width > 0);

} // namespace

// ---- Atlas ------------------------------------------------------------------------------------

FontAtlas build_font_atlas() {
    FontAtlas atlas;
    atlas.width = LAYOUT.atlas_width;
    // Zero is fully transparent, so only ink and the white texel need writing.
    atlas.rgba.assign(static_cast<size_t>(atlas.width * atlas.height) * 4, 0);
    auto set_white = [&](int x, int y) {
        uint8_t* p = &atlas.rgba[static_cast<size_t>(y * atlas.width + x) * 4];
        p[0] = p[1] = p[2] = p[3] = 255;
    };
    for (const Strip& strip : STRIPS) {
        // The result can be ignored, and the index below needs no range check, because the
        // assertion on LAYOUT.ok has already covered these same strips.
        read_strip(strip, [&](char c, int col, int width) {
            const Glyph& g = LAYOUT.glyphs[static_cast<unsigned char>(c) - FIRST_GLYPH];
            for (int y = 0; y < FONT_HEIGHT; y++) {
                for (int x = 0; x < width; x++) {
                    // col counts from the start of this strip, g.x from the start of the atlas.
                    // '0' is at column 6 of the second strip but at 72 in the atlas, so its ink is
                    // copied from 6 + x to 72 + x.
                    if (strip.rows[y][col + x] == '#') set_white(g.x + x, y);
                }
            }
        });
    }
    // The last column, which lay_out added for this. Only its top pixel is set, so a solid
    // rectangle has to sample exactly this texel; those below it are transparent.
    atlas.white_x = atlas.width - 1;
    atlas.white_y = 0;
    set_white(atlas.white_x, atlas.white_y);
    return atlas;
}

const Glyph& font_glyph(unsigned char c) {
    // Control characters such as tab, and the lead byte of a multi-byte UTF-8 character, end up
    // here. DrawText and MeasureText both look glyphs up through this function, so drawn and
    // measured widths agree.
    if (c < FIRST_GLYPH || c > LAST_GLYPH) c = '?';
    // The reference points into the constant table and stays valid for the whole run.
    return LAYOUT.glyphs[c - FIRST_GLYPH];
}

} // namespace platform
