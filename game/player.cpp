#include "game/player.h"

#include <cstdio>
#include <vector>

#include "game/draw.h"
#include "game/fd_io.h"

namespace game {

constexpr Vector2 START_POSITION = {160, 160}; // world tile (10, 10)
constexpr float STEP = static_cast<float>(TILE_SIZE);
constexpr float MOVE_COOLDOWN = 0.2f; // seconds
constexpr float CAMERA_ZOOM = 3.0f;
constexpr Vector2 PLAYER_ATLAS_CELL = {27, 0};
constexpr Color PLAYER_TINT = {0, 82, 172, 255};

// The chunks kept loaded around the player's chunk, in the order they are looked up.
constexpr Vec2i NEIGHBOUR_OFFSETS[8] = {{1, 0}, {-1, 0},  {0, 1},  {0, -1},
                                        {1, 1}, {-1, -1}, {1, -1}, {-1, 1}};

const char* interact_mode_name(InteractMode mode, char* buf, size_t size) {
    switch (mode) {
    case INTERACT:
        return "INTERACT";
    case ATTACK:
        return "ATTACK";
    case STEAL:
        return "STEAL";
    }
    std::snprintf(buf, size, "%%!(BAD ENUM VALUE=%lld)", static_cast<long long>(mode));
    return buf;
}

static Vector2 screen_centre() {
    return {static_cast<float>(GetScreenWidth()) / 2.0f,
            static_cast<float>(GetScreenHeight()) / 2.0f};
}

Player make_player() {
    Player player = {};
    player.position = START_POSITION;
    player.move_timer = 0;
    player.mode = INTERACT;
    player.camera.offset = screen_centre();
    player.camera.rotation = 0;
    player.camera.zoom = CAMERA_ZOOM;
    return player;
}

Vector2 get_player_grid_position(const Player& player) {
    return {player.position.x / STEP, player.position.y / STEP};
}

void player_update(Player& player, World& world) {
    handle_player_input(player, world);
    handle_player_camera(player);
    // Planting does not wait for the movement cooldown.
    if (IsKeyPressed(KEY_SPACE)) {
        set_tile(world, tree_tile, vec2_to_vec2i(get_player_grid_position(player)));
    }
}

// One movement test: the probe moves whether or not an earlier step happened, so the four keys
// act on an accumulated probe (D and A together step right, then back).
static void try_step(Player& player, World& world, int key, Vector2& probe, Vector2 delta) {
    if (!IsKeyDown(key)) return;
    probe.x += delta.x;
    probe.y += delta.y;
    if (will_collide(world, probe)) return;
    player.position.x += delta.x * STEP;
    player.position.y += delta.y * STEP;
    player.move_timer = MOVE_COOLDOWN;
    player_update_chunks(player, world);
}

static void handle_action_keys(Player& player, World& world) {
    constexpr struct {
        int key;
        Direction dir;
    } arrows[] = {{KEY_UP, UP}, {KEY_DOWN, DOWN}, {KEY_LEFT, LEFT}, {KEY_RIGHT, RIGHT}};
    for (const auto& arrow : arrows) {
        if (!IsKeyPressed(arrow.key)) continue;
        if (player.mode == INTERACT) handle_interact(arrow.dir, player, world);
        if (player.mode == ATTACK) handle_attack(arrow.dir, player, world);
    }
    // In this order, so the last of several pressed together wins.
    if (IsKeyPressed(KEY_ONE)) player.mode = INTERACT;
    if (IsKeyPressed(KEY_TWO)) player.mode = ATTACK;
    if (IsKeyPressed(KEY_THREE)) player.mode = STEAL;
}

void handle_player_input(Player& player, World& world) {
    Vector2 probe = get_player_grid_position(player);
    if (player.move_timer > 0) player.move_timer -= GetFrameTime();
    // Keys pressed during the cooldown are ignored, not remembered.
    if (player.move_timer > 0) return;

    try_step(player, world, KEY_D, probe, {1, 0});
    try_step(player, world, KEY_A, probe, {-1, 0});
    try_step(player, world, KEY_W, probe, {0, -1});
    try_step(player, world, KEY_S, probe, {0, 1});

    handle_action_keys(player, world);
}

void handle_player_camera(Player& player) {
    player.camera.target = {player.position.x + STEP / 2, player.position.y + STEP / 2};
    if (IsWindowResized()) player.camera.offset = screen_centre();
}

void player_update_chunks(Player& player, World& world) {
    // Take the coordinates before further lookups, which may insert into the table.
    const Vec2i centre = get_chunk_from_world_pos(world, get_player_grid_position(player)).pos;
    get_chunk(world, centre);
    for (const Vec2i offset : NEIGHBOUR_OFFSETS)
        get_chunk(world, centre + offset);

    const auto in_neighbourhood = [&](Vec2i key) {
        if (key == centre) return true;
        for (const Vec2i offset : NEIGHBOUR_OFFSETS) {
            if (key == centre + offset) return true;
        }
        return false;
    };
    // Collect first: dropping while walking the table would skip or revisit entries.
    std::vector<Vec2i> leaving;
    for (const auto& [key, chunk] : world.chunks) {
        if (!in_neighbourhood(key)) leaving.push_back(key);
    }
    for (const Vec2i key : leaving)
        unload_chunk(key, world);
}

void draw_player(const Player& player) {
    draw_tile(PLAYER_TINT, PLAYER_ATLAS_CELL, player.position);
}

// ---- Actions ----------------------------------------------------------------------------------

TileInDirection get_tile_in_direction(Direction dir, Player& player, World& world) {
    Vector2 p = get_player_grid_position(player);
    switch (dir) {
    case UP:
        p.y -= 1;
        break;
    case DOWN:
        p.y += 1;
        break;
    case LEFT:
        p.x -= 1;
        break;
    case RIGHT:
        p.x += 1;
        break;
    }
    const Vec2i t = vec2_to_vec2i(p);
    return {t, get_world_tile(world, t)};
}

void handle_interact(Direction dir, Player& player, World& world) {
    const TileInDirection target = get_tile_in_direction(dir, player, world);
    if (target.tile.interactable != 0 && target.tile.interaction == TREE) {
        handle_tree_interaction(world, player, target.pos);
    }
}

// Looks at the target but changes nothing yet; it still loads the target's chunk.
void handle_attack(Direction dir, Player& player, World& world) {
    get_tile_in_direction(dir, player, world);
}

void handle_tree_interaction(World& world, Player& player, Vec2i t) {
    (void)player;
    set_tile(world, nothing_tile, t);
    print_line("Collected Tree from " + to_text(t));
}

} // namespace game
