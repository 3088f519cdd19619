// How a session ends, in one place. The session is in one phase at a time, and the frame loop in
// game.cpp does what its phase asks:
//
//   PLAYING           frames of play, until Escape, a close or a signal
//   WAITING_FOR_DISK  the window stays open and drawn while changes are on their way to the disk,
//                     and says what it waits for; a second Escape or close, once it has said so,
//                     quits without them
//   QUITTING          the saves end: bounded whatever the disk does, the lost line when a change
//                     is not on disk
//   DONE              the loop ends; the status says whether a change was lost
//
// A signal that asks a program to stop (SIGHUP, SIGINT, SIGTERM, SIGQUIT) quits from either of the
// first two phases, after a bounded wait for the disk. A library that ends the process itself with
// exit() (Xlib, when the display is lost) gets the same bounded end from an exit handler.
#pragma once

#include <chrono>
#include <cstddef>

#include "game/world.h"

namespace game {

enum class Phase { PLAYING, WAITING_FOR_DISK, QUITTING, DONE };

struct Session {
    Phase phase = Phase::PLAYING;
    double waiting_since = 0; // GetTime() when the wait in the window began
    ExitWait wait;            // where the changes it waits for stand, for its lines
    int frames_shown = 0;     // frames drawn with the wait's lines; 0 while they are not shown
    std::chrono::milliseconds patience{0}; // how long QUITTING still waits for the disk
    bool lost = false;                     // a change is not on disk: the exit status is 1
};

// From here on those signals only ask the session to end, in play and in the wait alike.
void catch_ending_signals();
// From here on an exit() from anywhere finishes the world's saves first, bounded, and exits with
// status 1 when a change is lost; until the session finishes them itself.
void finish_saves_on_exit(Session& session, World& world);

// Once per frame, before the phase's work: moves the session on when its phase is over. Asks
// WindowShouldClose once, and only in the two phases that draw frames.
void update_session(Session& session, World& world);
// The QUITTING phase's work, after which the session is DONE.
void finish_session(Session& session, World& world);

// What the player can do about the wait, for its lines: "Free some disk space, or press Escape
// again to quit and lose its change". Writes into buf and returns it, so a frame allocates nothing.
const char* exit_wait_advice(const ExitWait& wait, char* buf, size_t size);

} // namespace game
