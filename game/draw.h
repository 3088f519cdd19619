// Drawing the world: the tile atlas and the loaded chunks. The one part of the world code that
// calls the platform layer.
#pragma once

#include "game/math.h"
#include "game/world.h"
#include "raylib.h"

namespace game {

extern Texture2D tilemap_image;

void load_tilemap();
void unload_tilemap();

// Draws atlas cell (column, row) with its top-left corner at a world pixel position.
void draw_tile(Color tint, Vector2 atlas_cell, Vector2 position);

void draw_world(const World& world);

} // namespace game
