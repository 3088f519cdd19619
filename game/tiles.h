// Tile kinds, the tile record and its two templates, and the chunk: a square of tiles.
#pragma once

#include <cstdint>

#include "game/math.h"
#include "raylib.h"

namespace game {

// Stored in one byte. A damaged file may hold any other value; it is kept as read.
enum TileType : uint8_t {
    NOTHING = 0, // empty, not drawn
    SOLID = 1,   // blocks movement
    FOLIAGE = 2, // walkable ground
};

enum InteractionKind : uint8_t {
    NONE = 0,
    TREE = 1, // can be collected as a tree
};

struct Tile {
    Vec2i atlas; // column and row of the picture in the atlas, in cells
    Color color; // tint the picture is drawn with
    TileType type;
    uint8_t interactable; // 0 or 1 in every file we write; other bytes are kept as read
    InteractionKind interaction;
};

extern const Tile nothing_tile; // ground
extern const Tile tree_tile;

// "NOTHING", "SOLID", "FOLIAGE", or "%!(BAD ENUM VALUE=N)" for a byte from a damaged file.
// Writes into buf (at least 32 bytes) and returns it, so a frame needs no allocation.
const char* tile_type_name(TileType type, char* buf, size_t size);

// ---- Chunks -----------------------------------------------------------------------------------

struct Chunk {
    Vec2i pos;
    Tile tiles[CHUNK_SIZE][CHUNK_SIZE]; // [local x][local y]
};

} // namespace game
