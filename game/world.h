// Chunks, their files on disk, the table of loaded chunks that every tile access goes through,
// and drawing the loaded world.
//
// Sections: chunks | chunk files | world directories | loaded-chunk table | drawing
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "game/math.h"
#include "game/tiles.h"

namespace game {

// ---- Chunks -----------------------------------------------------------------------------------

struct Chunk {
    Vec2i pos;
    Tile tiles[CHUNK_SIZE][CHUNK_SIZE]; // [local x][local y]
};

// Local coordinates outside 0 ... 31 are a programming error and stop the program.
Tile& get_chunk_tile(Chunk& chunk, int64_t lx, int64_t ly);
void set_chunk_tile(Chunk& chunk, const Tile& tile, int64_t lx, int64_t ly);

// Ground everywhere, one tree at local (16, 16).
Chunk generate_chunk(Vec2i pos);

// ---- Chunk files ------------------------------------------------------------------------------
//
// A chunk file is exactly CHUNK_FILE_SIZE bytes, little-endian, no header: chunk x and y as
// 8-byte signed integers, then 1024 tile records of TILE_RECORD_SIZE bytes in the order
// tiles[0][0], tiles[0][1], ... tiles[31][31]. A record is atlas column and row (8-byte signed
// each), colour r, g, b, a, then one byte each for type, interactable and interaction.

constexpr size_t TILE_RECORD_SIZE = 23;
constexpr size_t CHUNK_FILE_SIZE = 16 + CHUNK_SIZE * CHUNK_SIZE * TILE_RECORD_SIZE; // 23568

void encode_chunk(const Chunk& chunk, uint8_t (&out)[CHUNK_FILE_SIZE]);
// Decodes the first CHUNK_FILE_SIZE bytes of a file image; pos is the one stored.
void decode_chunk(const uint8_t (&in)[CHUNK_FILE_SIZE], Chunk& chunk);
// Reads up to CHUNK_FILE_SIZE bytes from an open file, through interrupted and short reads.
// Returns the count read (less only at the end of the file), or -1 with errno set.
ssize_t read_chunk_image(int fd, uint8_t (&image)[CHUNK_FILE_SIZE]);

// ---- World directories ------------------------------------------------------------------------

struct Vec2iHash {
    size_t operator()(Vec2i v) const noexcept;
};

struct World {
    std::string data_path; // data/worlds/NAME
    // Node-based, so a reference to a loaded chunk stays valid while others are inserted.
    std::unordered_map<Vec2i, Chunk, Vec2iHash> chunks;
};

bool is_directory(const std::string& path);
// Creates the directory (mode 0775) when it is not one already; the result is not examined.
void ensure_directory(const std::string& path);

// Opens data/worlds/NAME, creating it and its chunks directory when missing.
World create_world(const std::string& name);

// File names in a world's chunks directory: X_Y.chunk is a chunk; X_Y.tmp is a chunk being
// written; X_Y.damaged-N is a file that could not be read and was kept aside.
std::string chunks_dir_path(const World& world);
std::string chunk_file_path(const World& world, Vec2i pos);
std::string chunk_temp_path(const World& world, Vec2i pos);
std::string chunk_damaged_path(const World& world, Vec2i pos, int n);

// Writes the chunk to the file named after its pos, never leaving a torn file: on failure the
// previous file is untouched and one line on the error output says why.
bool save_chunk(const Chunk& chunk, const World& world);

// Reads the chunk's file, or generates and writes the chunk when there is no readable file.
// A damaged file is kept aside first, and a file holding other coordinates is relocated.
Chunk load_chunk(Vec2i pos, const World& world);

// ---- Loaded-chunk table -----------------------------------------------------------------------
//
// References returned here are used at once, not kept across other world calls that may drop
// chunks.

Chunk& get_chunk(World& world, Vec2i pos);
Chunk& get_chunk_from_world_pos(World& world, Vector2 t);
Tile& get_world_tile(World& world, Vec2i t);
// Every change is written to the chunk's file at once.
bool set_tile(World& world, const Tile& tile, Vec2i t);
bool will_collide(World& world, Vector2 t);
// Writes the chunk and drops it from the table; a chunk that cannot be written stays loaded.
void unload_chunk(Vec2i pos, World& world);
// Stops the program when the world's directory is missing.
void save_world(World& world);

// ---- Drawing ----------------------------------------------------------------------------------

void draw_world(const World& world);

} // namespace game
