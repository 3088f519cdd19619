// The player: movement on the grid, the camera that follows it, the chunks kept loaded around
// it, and its actions on neighbouring tiles.
#pragma once

#include <cstdint>

#include "game/math.h"
#include "game/tiles.h"
#include "game/world.h"
#include "raylib.h"

namespace game {

enum InteractMode : int64_t {
    INTERACT = 0,
    ATTACK = 1,
    STEAL = 2,
};

enum Direction : int64_t {
    UP = 0,
    DOWN = 1,
    LEFT = 2,
    RIGHT = 3,
};

struct Player {
    Vector2 position; // world pixels of the top-left corner, always a multiple of TILE_SIZE
    float move_timer; // seconds left before movement keys are read again
    InteractMode mode;
    Camera2D camera;
};

// "INTERACT", "ATTACK", "STEAL", or "%!(BAD ENUM VALUE=N)" written into buf.
const char* interact_mode_name(InteractMode mode, char* buf, size_t size);

// The start state: world tile (10, 10), camera centred on the current screen.
Player make_player();

// The player's world tile, as whole-numbered floats.
Vector2 get_player_grid_position(const Player& player);

void player_update(Player& player, World& world);
void handle_player_input(Player& player, World& world);
void handle_player_camera(Player& player);
// Keeps the 3 x 3 block of chunks around the player loaded; every other chunk is written and
// dropped.
void player_update_chunks(Player& player, World& world);
void draw_player(const Player& player);

// ---- Actions ----------------------------------------------------------------------------------

struct TileInDirection {
    Vec2i pos;
    Tile& tile;
};

TileInDirection get_tile_in_direction(Direction dir, Player& player, World& world);
void handle_interact(Direction dir, Player& player, World& world);
void handle_attack(Direction dir, Player& player, World& world);
void handle_tree_interaction(World& world, Player& player, Vec2i t);

} // namespace game
