// What tessan-world does, as plain functions: naming, reading and checking the files in a
// world's chunks directory, and drawing the whole world as one image. Nothing here writes to a
// world; chunk files are decoded with the game's own decode_chunk, and whether a game has the world
// open is asked of the game's own lock code (world_in_use in game/world_lock).
//
// Sections: file names | reading chunk files | checking | drawing the map
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "game/world.h"

namespace game {

// ---- File names -------------------------------------------------------------------------------

// "(x, y)"
std::string pos_text(Vec2i pos);

// One entry of a chunks directory. Sorted by position, then kind, then name.
struct WorldFile {
    std::string name;
    ChunkFileName parsed;
};

// Whether WORLD_DIR and WORLD_DIR/chunks are directories; error says which is not.
bool world_dir_usable(const std::string& world_dir, std::string& error);

// Lists WORLD_DIR/chunks. Returns false with error set when it is missing or unreadable.
bool list_world_files(const std::string& world_dir, std::vector<WorldFile>& files,
                      std::string& error);

// ---- Reading chunk files ----------------------------------------------------------------------

// A chunk file as game/chunk_file's reader classifies it, the game's own view of it.
struct ChunkRead {
    ChunkFileRead file;
    Chunk chunk = {}; // decoded when file.status is OK or LONG
};

// Reads through the game's reader; never changes, moves or repairs the file.
void read_chunk_file_readonly(const std::string& path, ChunkRead& out);

// ---- Checking ---------------------------------------------------------------------------------

struct CheckResult {
    size_t files_read = 0;
    size_t chunks_ok = 0;
    bool in_use = false;               // a game had the world open as the check began or listed
    size_t saves_in_progress = 0;      // X_Y.tmp-... of that game: its saves, not damage
    std::vector<std::string> problems; // one line each, starting with the file name
};

// Examines every file in WORLD_DIR/chunks. A world a game has open may hold that game's
// temporaries; they are counted as saves in progress. An entry gone between the listing and its
// turn is skipped, neither read nor a problem. When progress is not null, a running count is
// written to it for large worlds. Returns false with error set when the directory cannot be
// listed.
bool check_world(const std::string& world_dir, CheckResult& result, std::string& error,
                 FILE* progress);

// "1 chunk", "2 chunks": N and the noun that agrees with it.
std::string count_text(size_t n, const char* one, const char* many);

// "N files read, N chunks ok, N problems"
// "WORLD_DIR is open in a game: N temporary files are its saves in progress, not problems", or
// empty when the world was not in use.
std::string in_use_note(const std::string& world_dir, const CheckResult& result);
std::string check_summary(const CheckResult& result);

// ---- Drawing the map --------------------------------------------------------------------------

constexpr int MIN_MAP_SCALE = 1;
constexpr int MAX_MAP_SCALE = 16;
// A map above either bound is refused: it would be no use as a picture and costs gigabytes.
constexpr int64_t MAX_MAP_SIDE = 32768;
constexpr int64_t MAX_MAP_PIXELS = int64_t{1} << 26;

constexpr Color MAP_MISSING = {48, 48, 48, 255}; // no file: the game has never been there
constexpr Color MAP_DAMAGED = {220, 30, 30, 255};

struct MapImage {
    Vec2i min_chunk = {0, 0};
    Vec2i max_chunk = {0, 0};
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba; // row by row from the top, x growing right, y growing down
    size_t chunks_drawn = 0;
    size_t chunks_damaged = 0;
    size_t chunks_missing = 0;
};

// Draws every chunk inside the bounding box of the chunk and damaged file names found, each
// tile scale x scale pixels in its stored colour; NOTHING tiles are transparent. A chunk is
// placed by its file name, as the game loads it. Returns false with error set when the world
// has no chunks, the directory cannot be listed or the image would be too large.
bool draw_world_map(const std::string& world_dir, int scale, MapImage& image, std::string& error,
                    FILE* progress);

} // namespace game
