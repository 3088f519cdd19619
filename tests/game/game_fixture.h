// A world in a temporary directory, a headless window and the player at its start, with
// keyboard and clock driven by the test.
#pragma once

#include "game/draw.h"
#include "game/game.h"
#include "platform_test.h"
#include "temp_dir.h"

namespace game {
// Failures show Vec2i{x = 11, y = 10} rather than the record's bytes.
inline void PrintTo(Vec2i v, std::ostream* os) {
    *os << to_text(v);
}
} // namespace game

// The real atlas from the source tree (source_dir), copied into the test's working directory and
// loaded as the game loads it: its transparent pixels are what the blends must get right.
inline void load_real_atlas(const fs::path& source_dir) {
    fs::create_directory("assets");
    fs::copy_file(source_dir / "assets/tiles.png", "assets/tiles.png");
    game::load_tilemap();
}

class GameTest : public InTestWorld {
  protected:
    void SetUp() override {
        InTestWorld::SetUp();
        InitWindow(1280, 720, "test");
        test_release_all_keys();
        test_set_frame_time(1.0f / 60.0f);
        test_player = game::make_player();
    }
    void TearDown() override {
        test_release_all_keys();
        CloseWindow();
        InTestWorld::TearDown();
    }

    // One frame's update, then the frame boundary.
    void frame() {
        game::player_update(test_player, test_world);
        test_end_frame();
    }
    // Holds or taps keys for exactly one frame.
    void frame_with(std::initializer_list<int> keys) {
        for (int k : keys)
            test_key_down(k);
        game::player_update(test_player, test_world);
        for (int k : keys)
            test_key_up(k);
        test_end_frame();
    }

    game::Vec2i tile_of_player() const {
        return game::vec2_to_vec2i(game::get_player_grid_position(test_player));
    }
    void place_player(game::Vec2i tile) {
        test_player.position = {static_cast<float>(tile.x * 16), static_cast<float>(tile.y * 16)};
    }
    std::vector<game::Vec2i> loaded_keys() const {
        std::vector<game::Vec2i> keys;
        for (const auto& [key, chunk] : test_world.chunks)
            keys.push_back(key);
        std::sort(keys.begin(), keys.end(),
                  [](auto a, auto b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
        return keys;
    }
    static std::vector<game::Vec2i> block_around(game::Vec2i c) {
        std::vector<game::Vec2i> keys;
        for (int64_t dx = -1; dx <= 1; dx++) {
            for (int64_t dy = -1; dy <= 1; dy++)
                keys.push_back({c.x + dx, c.y + dy});
        }
        return keys;
    }
    fs::path chunk_file(game::Vec2i c) const { return game::chunk_file_path(test_world, c); }

    game::Player test_player; // named so as not to hide the game's own player
};
