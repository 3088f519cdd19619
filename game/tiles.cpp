/*
 * Holds the two tiles that generate_chunk copies into new chunks, and turns a tile type into text.
 */
#include "game/tiles.h"

#include <cstdio>

namespace game {

const Tile nothing_tile = {{1, 2}, {30, 30, 0, 255}, FOLIAGE, 0, NONE};
const Tile tree_tile = {{0, 1}, {17, 87, 30, 255}, SOLID, 1, TREE};

const char* tile_type_name(TileType type, char* buf, size_t size) {
    switch (type) {
    case NOTHING:
        return "NOTHING";
    case SOLID:
        return "SOLID";
    case FOLIAGE:
        return "FOLIAGE";
    }
    // Only an unlisted value reaches buf, so callers must read the returned pointer; 7 gives
    // "%!(BAD ENUM VALUE=7)".
    std::snprintf(buf, size, "%%!(BAD ENUM VALUE=%d)", static_cast<int>(type));
    return buf;
}

} // namespace game
