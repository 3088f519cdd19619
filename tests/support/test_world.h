// A world over the files a test wrote, for tests with or without GoogleTest.
#pragma once

#include <string>
#include <utility>

#include "game/world.h"

// Where create_world("test_world") keeps the test world, relative to the working directory.
inline const std::string TEST_WORLD_DIR = "data/worlds/test_world";

// The world whose files are under data_path, as a game opening them afresh finds it: nothing
// loaded and its writer started, as the game starts it, but neither the directories nor the lock
// that create_world makes.
inline game::World world_at(std::string data_path) {
    game::World world;
    world.data_path = std::move(data_path);
    game::start_saving_in_background(world);
    return world;
}
