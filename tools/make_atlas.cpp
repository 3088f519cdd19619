// Builds the tile atlas from the text-art pictures in a directory.
//
//   make_atlas <picture-dir> <output.png>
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

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "png_write.h"

namespace fs = std::filesystem;

namespace {

constexpr int CELL = 16;
constexpr int ATLAS_COLUMNS = 28;
constexpr int ATLAS_ROWS = 3;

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

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <picture-dir> <output.png>\n", argv[0]);
        return 2;
    }
    std::vector<uint8_t> rgba;
    std::string error;
    if (!build_atlas(argv[1], rgba, error) ||
        !game::write_png_rgba(argv[2], ATLAS_COLUMNS * CELL, ATLAS_ROWS * CELL, rgba, error)) {
        std::fprintf(stderr, "make_atlas: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
