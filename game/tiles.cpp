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
    std::snprintf(buf, size, "%%!(BAD ENUM VALUE=%d)", static_cast<int>(type));
    return buf;
}

// ---- Atlas ------------------------------------------------------------------------------------

constexpr const char* TILEMAP_PATH = "assets/tiles.png";

Texture2D tilemap_image = {};

// A missing or broken atlas is not fatal: the texture stays empty and draws nothing.
void load_tilemap() {
    tilemap_image = LoadTexture(TILEMAP_PATH);
}

void unload_tilemap() {
    UnloadTexture(tilemap_image);
    tilemap_image = {};
}

void draw_tile(Color tint, Vector2 atlas_cell, Vector2 position) {
    const auto cell = static_cast<float>(TILE_SIZE);
    const Rectangle source = {atlas_cell.x * cell, atlas_cell.y * cell, cell, cell};
    DrawTextureRec(tilemap_image, source, position, tint);
}

} // namespace game
