// Vec2i, the grid's units and the conversions between world pixels, world tiles, chunks and
// local tile coordinates.
#pragma once

#include <cstdint>
#include <string>

#include "raylib.h"

namespace game {

constexpr int64_t TILE_SIZE = 16;  // pixels per tile edge, in the world and in the atlas
constexpr int64_t CHUNK_SIZE = 32; // tiles per chunk edge

// Tile and chunk coordinates.
struct Vec2i {
    int64_t x;
    int64_t y;

    friend bool operator==(Vec2i, Vec2i) = default;
};

inline Vec2i operator+(Vec2i a, Vec2i b) {
    return {a.x + b.x, a.y + b.y};
}

Vector2 vec2i_to_vec2(Vec2i v);

// Each component truncated toward zero to 32 bits (saturating, NaN gives 0), then widened.
Vec2i vec2_to_vec2i(Vector2 v);

// The chunk holding world tile t: each component floored after dividing by CHUNK_SIZE.
Vec2i world_pos_to_chunk_pos(Vector2 t);

// The place of world tile t inside its chunk: the floored remainder, always 0 ... 31.
Vec2i get_local_chunk_pos(Vec2i t);

// "Vec2i{x = 11, y = 10}"
std::string to_text(Vec2i v);

} // namespace game
