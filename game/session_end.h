// How a session ends. Closing the window, Escape, and the signals that ask a program to stop
// (SIGHUP, SIGINT, SIGTERM, SIGQUIT) all end it the same way: the frame loop stops and every
// pending save is finished before the process exits. A library that ends the process itself with
// exit() (Xlib, when the display is lost) gets the same finish from an exit handler.
#pragma once

#include "game/world.h"

namespace game {

// From here on those signals only ask the loop to stop, in play and in the exit wait alike.
void catch_ending_signals();
bool ending_signal_received();

// From here on an exit() from anywhere on the main thread finishes the world's saves first, and
// exits with status 1 when a change is lost.
void finish_saves_on_exit(World& world);
// The session's own shutdown: finishes the saves (waiting for the disk, or, once the player gave
// them up, not) and disarms the exit handler; false when a change is lost.
bool end_session(World& world, bool wait_for_disk);

} // namespace game
