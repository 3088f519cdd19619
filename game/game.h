// Startup, the frame loop and shutdown, and the status line drawn on top of every frame.
#pragma once

#include <cstddef>

#include "game/player.h"
#include "game/world.h"

namespace game {

extern Player player;
extern World world;

// The whole program: startup, the frame loop until the window is asked to close, shutdown.
int main();
void game_loop();
// One pass of the loop: update, draw, present, and wait out the frame-rate target. Benchmarks
// time it on its own.
void frame();
void update();
void draw();

// "POS: [10,10] : FOLIAGE | MODE: INTERACT". Looks up the tile under the player, which loads
// its chunk when needed. Writes into buf and returns it, so a frame needs no allocation.
const char* format_status_line(const Player& player, World& world, char* buf, size_t size);
void draw_status_line();

} // namespace game
