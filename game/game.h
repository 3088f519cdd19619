// Startup, the frame loop and shutdown, and the status line drawn on top of every frame.
#pragma once

#include <cstddef>

#include "game/player.h"
#include "game/session_end.h"
#include "game/world.h"

namespace game {

extern Player player;
extern World world;
extern Session session;

// The whole program: startup, the frame loop until the session is done, shutdown.
int main();
// Frames of play, then of the wait for the disk, until the session is done.
void game_loop();
// One pass of the loop: update, draw, present, and wait out the frame-rate target. Benchmarks
// time it on its own.
void frame();
// The drawing and presenting of a frame, for the loop and the exit wait.
void draw_frame();
void update();
void draw();

// "POS: [10,10] : FOLIAGE | MODE: INTERACT". Looks up the tile under the player, which loads
// its chunk when needed. Writes into buf and returns it, so a frame needs no allocation.
const char* format_status_line(const Player& player, World& world, char* buf, size_t size);
void draw_status_line();
// The exit wait's two lines under the status line, once it has lasted a moment.
void draw_exit_wait();

} // namespace game
