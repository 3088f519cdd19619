// Builds the tile atlas, or the game's icon, from the text-art pictures in a directory.
//
//   make_atlas <picture-dir> <output.png>
//   make_atlas <picture-dir> <output.png> --icon <size> <picture>=<r>,<g>,<b> ...
//
// The icon lays the named pictures (ground.txt is "ground") over each other, the first at the
// bottom, each tinted per channel as the game tints a tile, and scales the 16x16 result by a
// whole factor to size x size without smoothing, so it keeps the atlas's hard pixels.
//
// Each <name>.txt in the directory is one 16x16 picture:
//
//   # comment
//   cell 0 1          column and row of the atlas cell it fills
//   key . clear       a character and what it stands for:
//   key # 255         "clear", a grey level, or a grey level and an alpha
//   key x 80 128
//   art
//   ................  then exactly 16 rows of 16 characters, each one a key
//
// Pictures are grey because the game tints each one per channel. Cells no picture fills stay
// transparent.
//
// Sections: reading a picture | assembling the atlas | drawing the icon | entry point

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "png_write.h"

namespace fs = std::filesystem;

namespace {

constexpr int CELL = 16;
constexpr int ATLAS_COLUMNS = 28;
constexpr int ATLAS_ROWS = 3;
constexpr int MAX_ICON_SIZE = 1024;

struct Texel {
    uint8_t grey = 0;
    uint8_t alpha = 0;
};

struct Picture {
    std::string source; // file name, for messages
    int column = -1;
    int row = -1;
    std::array<std::array<Texel, CELL>, CELL> texels{};
};

struct ParseError {
    std::string message;
};

std::optional<int> parse_int(const std::string& word, int lo, int hi) {
    size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(word, &used);
    } catch (...) {
        return std::nullopt;
    }
    if (used != word.size() || value < lo || value > hi) return std::nullopt;
    return value;
}

// ---- Reading a picture ------------------------------------------------------------------------

// Returns the picture, or sets error to "<file>[:<line>]: <what is wrong>".
std::optional<Picture> read_picture(const fs::path& file, std::string& error) {
    std::ifstream in(file);
    if (!in) {
        error = file.string() + ": cannot open";
        return std::nullopt;
    }
    Picture picture;
    picture.source = file.string();
    std::array<std::optional<Texel>, 256> legend{};
    bool in_art = false;
    int art_rows = 0;
    int line_number = 0;
    auto fail = [&](const std::string& what) {
        error = file.string() + ":" + std::to_string(line_number) + ": " + what;
        return std::nullopt;
    };

    std::string line;
    while (std::getline(in, line)) {
        line_number++;
        if (!line.empty() && line.back() == '\r') line.pop_back();

        // Art rows are taken verbatim: '#' or a space may well be a key there.
        if (in_art && art_rows < CELL) {
            if (line.size() != CELL) {
                return fail("art row has " + std::to_string(line.size()) + " characters, not " +
                            std::to_string(CELL));
            }
            for (int x = 0; x < CELL; x++) {
                const auto c = static_cast<unsigned char>(line[static_cast<size_t>(x)]);
                if (!legend[c]) {
                    return fail(std::string("'") + line[static_cast<size_t>(x)] + "' in column " +
                                std::to_string(x + 1) + " has no key");
                }
                picture.texels[static_cast<size_t>(art_rows)][static_cast<size_t>(x)] = *legend[c];
            }
            art_rows++;
            continue;
        }

        std::istringstream words(line);
        std::string word;
        if (!(words >> word) || word[0] == '#') continue;
        if (in_art) return fail("text after the 16 art rows");

        std::vector<std::string> args;
        for (std::string arg; words >> arg;)
            args.push_back(arg);

        if (word == "cell") {
            if (picture.column >= 0) return fail("second cell line");
            const auto column =
                args.size() == 2 ? parse_int(args[0], 0, ATLAS_COLUMNS - 1) : std::nullopt;
            const auto row =
                args.size() == 2 ? parse_int(args[1], 0, ATLAS_ROWS - 1) : std::nullopt;
            if (!column || !row) {
                return fail("want 'cell <column 0-" + std::to_string(ATLAS_COLUMNS - 1) +
                            "> <row 0-" + std::to_string(ATLAS_ROWS - 1) + ">'");
            }
            picture.column = *column;
            picture.row = *row;
        } else if (word == "key") {
            constexpr const char* usage =
                "want 'key <character> clear' or 'key <character> <grey 0-255> [<alpha 0-255>]'";
            if (args.empty() || args[0].size() != 1) return fail(usage);
            const auto c = static_cast<unsigned char>(args[0][0]);
            if (legend[c]) return fail(std::string("second key for '") + args[0] + "'");
            if (args.size() == 2 && args[1] == "clear") {
                legend[c] = Texel{0, 0};
                continue;
            }
            const auto grey = args.size() >= 2 ? parse_int(args[1], 0, 255) : std::nullopt;
            const auto alpha = args.size() == 3   ? parse_int(args[2], 0, 255)
                               : args.size() == 2 ? std::optional<int>(255)
                                                  : std::nullopt;
            if (!grey || !alpha) return fail(usage);
            legend[c] = Texel{static_cast<uint8_t>(*grey), static_cast<uint8_t>(*alpha)};
        } else if (word == "art") {
            if (!args.empty()) return fail("'art' stands alone; the rows follow it");
            in_art = true;
        } else {
            return fail("unknown line '" + word + "'");
        }
    }

    // What is missing has no line to point at.
    const auto incomplete = [&](const std::string& what) {
        error = file.string() + ": " + what;
        return std::nullopt;
    };
    if (picture.column < 0) return incomplete("no cell line");
    if (!in_art) return incomplete("no art line");
    if (art_rows < CELL) {
        return incomplete("only " + std::to_string(art_rows) + " of " + std::to_string(CELL) +
                          " art rows");
    }
    return picture;
}

// ---- Assembling the atlas ---------------------------------------------------------------------

bool build_atlas(const fs::path& dir, std::vector<uint8_t>& rgba, std::string& error) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".txt") files.push_back(it->path());
    }
    if (ec) {
        error = dir.string() + ": " + ec.message();
        return false;
    }
    if (files.empty()) {
        error = dir.string() + ": no .txt pictures";
        return false;
    }
    // Directory order varies between machines; errors should not.
    std::sort(files.begin(), files.end());

    const int width = ATLAS_COLUMNS * CELL;
    rgba.assign(static_cast<size_t>(width) * ATLAS_ROWS * CELL * 4, 0);
    std::vector<std::string> owner(ATLAS_COLUMNS * ATLAS_ROWS);
    for (const auto& file : files) {
        const auto picture = read_picture(file, error);
        if (!picture) return false;
        auto& taken = owner[static_cast<size_t>(picture->row * ATLAS_COLUMNS + picture->column)];
        if (!taken.empty()) {
            error = picture->source + ": cell " + std::to_string(picture->column) + " " +
                    std::to_string(picture->row) + " is already drawn by " + taken;
            return false;
        }
        taken = picture->source;
        for (int y = 0; y < CELL; y++) {
            for (int x = 0; x < CELL; x++) {
                const Texel t = picture->texels[static_cast<size_t>(y)][static_cast<size_t>(x)];
                const size_t px = static_cast<size_t>(picture->column * CELL + x);
                const size_t py = static_cast<size_t>(picture->row * CELL + y);
                uint8_t* out = &rgba[(py * static_cast<size_t>(width) + px) * 4];
                // Clear texels stay all zero so nothing bleeds in if the atlas is ever filtered.
                if (t.alpha == 0) continue;
                out[0] = out[1] = out[2] = t.grey;
                out[3] = t.alpha;
            }
        }
    }
    return true;
}

// ---- Drawing the icon -------------------------------------------------------------------------

struct Layer {
    std::string picture;
    std::array<int, 3> tint{};
};

// "<picture>=<r>,<g>,<b>"
std::optional<Layer> parse_layer(const std::string& arg) {
    const auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) return std::nullopt;
    Layer layer;
    layer.picture = arg.substr(0, eq);
    std::istringstream channels(arg.substr(eq + 1));
    for (auto& channel : layer.tint) {
        std::string word;
        if (!std::getline(channels, word, ',')) return std::nullopt;
        const auto value = parse_int(word, 0, 255);
        if (!value) return std::nullopt;
        channel = *value;
    }
    std::string rest;
    if (std::getline(channels, rest)) return std::nullopt;
    return layer;
}

uint8_t mul255(int a, int b) {
    return static_cast<uint8_t>((a * b + 127) / 255);
}

// Straight-alpha "over": the layer's texel onto what lies below it.
void blend_over(uint8_t* dst, const std::array<int, 3>& colour, int alpha) {
    const int below = mul255(dst[3], 255 - alpha);
    const int out_alpha = alpha + below;
    if (out_alpha == 0) return;
    for (size_t c = 0; c < 3; c++) {
        dst[c] =
            static_cast<uint8_t>((colour[c] * alpha + dst[c] * below + out_alpha / 2) / out_alpha);
    }
    dst[3] = static_cast<uint8_t>(out_alpha);
}

bool build_icon(const fs::path& dir, int size, const std::vector<Layer>& layers,
                std::vector<uint8_t>& rgba, std::string& error) {
    std::vector<uint8_t> cell(static_cast<size_t>(CELL) * CELL * 4, 0);
    for (const auto& layer : layers) {
        const auto picture = read_picture(dir / (layer.picture + ".txt"), error);
        if (!picture) return false;
        for (size_t y = 0; y < CELL; y++) {
            for (size_t x = 0; x < CELL; x++) {
                const Texel t = picture->texels[y][x];
                if (t.alpha == 0) continue;
                std::array<int, 3> colour{};
                for (size_t c = 0; c < 3; c++)
                    colour[c] = mul255(t.grey, layer.tint[c]);
                blend_over(&cell[(y * CELL + x) * 4], colour, t.alpha);
            }
        }
    }
    const auto factor = static_cast<size_t>(size / CELL);
    const auto side = static_cast<size_t>(size);
    rgba.assign(side * side * 4, 0);
    for (size_t y = 0; y < side; y++) {
        for (size_t x = 0; x < side; x++) {
            const uint8_t* from = &cell[((y / factor) * CELL + x / factor) * 4];
            std::copy(from, from + 4, &rgba[(y * side + x) * 4]);
        }
    }
    return true;
}

// ---- Entry point ------------------------------------------------------------------------------

int usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s <picture-dir> <output.png>\n"
                 "       %s <picture-dir> <output.png> --icon <size> <picture>=<r>,<g>,<b> ...\n"
                 "<size> is a multiple of %d up to %d; the first picture is the bottom layer.\n",
                 self, self, CELL, MAX_ICON_SIZE);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3) {
        std::vector<uint8_t> rgba;
        std::string error;
        if (!build_atlas(argv[1], rgba, error) ||
            !game::write_png_rgba(argv[2], ATLAS_COLUMNS * CELL, ATLAS_ROWS * CELL, rgba, error)) {
            std::fprintf(stderr, "make_atlas: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }

    if (argc < 6 || std::string_view(argv[3]) != "--icon") return usage(argv[0]);
    const auto size = parse_int(argv[4], CELL, MAX_ICON_SIZE);
    if (!size || *size % CELL != 0) return usage(argv[0]);
    std::vector<Layer> layers;
    for (int i = 5; i < argc; i++) {
        const auto layer = parse_layer(argv[i]);
        if (!layer) {
            std::fprintf(stderr, "make_atlas: '%s' is not <picture>=<r>,<g>,<b>\n", argv[i]);
            return 2;
        }
        layers.push_back(*layer);
    }
    std::vector<uint8_t> rgba;
    std::string error;
    if (!build_icon(argv[1], *size, layers, rgba, error) ||
        !game::write_png_rgba(argv[2], *size, *size, rgba, error)) {
        std::fprintf(stderr, "make_atlas: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
