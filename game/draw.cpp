#include "game/draw.h"

namespace game {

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

void draw_world(const World& world) {
    for (const auto& [key, chunk] : world.chunks) {
        // The table key places the chunk on screen, not the stored pos.
        for (int64_t lx = 0; lx < CHUNK_SIZE; lx++) {
            for (int64_t ly = 0; ly < CHUNK_SIZE; ly++) {
                const Tile& tile = chunk.tiles[lx][ly];
                if (tile.type == NOTHING) continue;
                const Vec2i pixel = {(key.x * CHUNK_SIZE + lx) * TILE_SIZE,
                                     (key.y * CHUNK_SIZE + ly) * TILE_SIZE};
                draw_tile(tile.color, vec2i_to_vec2(tile.atlas), vec2i_to_vec2(pixel));
            }
        }
    }
}

} // namespace game
