#include "game/session_end.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "raylib.h"

namespace game {

// The wait in the window says what it waits for once it has lasted this long, or at once when a
// save is already failing.
constexpr double EXIT_WAIT_QUIET = 1.0;
// A second Escape counts once the lines have been presented and a later poll of input read it:
// the player has seen what they give up.
constexpr int FRAMES_BEFORE_GIVING_UP = 2;

namespace {
// The only thing the handler does: an atomic store is async-signal-safe when it is lock-free.
std::atomic<int> ending_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The frame thread's, and the platform's presenter's when a lost display ends the game on it: the
// frame thread waits for that thread meanwhile. Null once the session finishes its own saves.
Session* session_to_finish = nullptr;
World* world_to_finish = nullptr;

extern "C" void on_ending_signal(int signal) {
    ending_signal.store(signal, std::memory_order_relaxed);
}

bool ending_signal_received() {
    return ending_signal.load(std::memory_order_relaxed) != 0;
}

void finish_at_exit() {
    if (session_to_finish == nullptr || world_to_finish == nullptr) return;
    Session& session = *session_to_finish;
    session.patience = EXIT_PATIENCE; // no window to wait in
    finish_session(session, *world_to_finish);
    if (!session.lost) return; // with the status exit() was given
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE); // exit() must not be called again from an exit handler
}

void quit(Session& session, std::chrono::milliseconds patience) {
    session.phase = Phase::QUITTING;
    session.patience = patience;
}

void show_wait(Session& session, World& world) {
    if (session.frames_shown > 0) return;
    session.frames_shown = 1; // the frame about to be drawn
    char advice[128];
    say_exit_wait(world, session.wait, exit_wait_advice(session.wait, advice, sizeof advice));
}

void begin_waiting(Session& session, World& world) {
    begin_exit(world);
    session.wait = look_at_exit(world);
    if (session.wait.chunks == 0) return quit(session, std::chrono::milliseconds{0});
    session.phase = Phase::WAITING_FOR_DISK;
    session.waiting_since = GetTime();
    if (session.wait.failing) show_wait(session, world);
}

void wait_for_disk(Session& session, World& world) {
    session.wait = look_at_exit(world);
    if (session.wait.chunks == 0) return quit(session, std::chrono::milliseconds{0});
    if (session.frames_shown > 0) session.frames_shown++;
    const bool again = WindowShouldClose();
    if (again && session.frames_shown > FRAMES_BEFORE_GIVING_UP)
        return quit(session, std::chrono::milliseconds{0});
    if (again || session.wait.failing || GetTime() - session.waiting_since >= EXIT_WAIT_QUIET)
        show_wait(session, world);
}
} // namespace

// What the player can do depends on why the saves wait: room can be made on a full disk, a
// read-only one takes changes nowhere, and a slow one only needs time.
const char* exit_wait_advice(const ExitWait& wait, char* buf, size_t size) {
    const char* first = "Press Escape again";
    if (wait.failing && (wait.trouble.error == ENOSPC || wait.trouble.error == EDQUOT))
        first = "Free some disk space, or press Escape again";
    if (wait.failing && wait.trouble.error == EROFS)
        first = "The disk is read-only: press Escape again";
    std::snprintf(buf, size, "%s to quit and lose %s", first,
                  wait.chunks == 1 ? "its change" : "their changes");
    return buf;
}

void catch_ending_signals() {
    struct sigaction action = {};
    action.sa_handler = on_ending_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART; // the writer's system calls go on as if nothing happened
    for (const int signal : {SIGHUP, SIGINT, SIGTERM, SIGQUIT})
        sigaction(signal, &action, nullptr);
}

void finish_saves_on_exit(Session& session, World& world) {
    static bool registered = false;
    if (!registered) registered = std::atexit(finish_at_exit) == 0;
    session_to_finish = &session;
    world_to_finish = &world;
}

void update_session(Session& session, World& world) {
    // A signal gives the disk a bounded moment, in play and in the wait alike.
    if ((session.phase == Phase::PLAYING || session.phase == Phase::WAITING_FOR_DISK) &&
        ending_signal_received())
        return quit(session, EXIT_PATIENCE);
    switch (session.phase) {
    case Phase::PLAYING:
        if (WindowShouldClose()) begin_waiting(session, world);
        break;
    case Phase::WAITING_FOR_DISK:
        wait_for_disk(session, world);
        break;
    case Phase::QUITTING:
    case Phase::DONE:
        break;
    }
}

// The one end of every session. A bounded wait says what it waits for, when the window has not.
void finish_session(Session& session, World& world) {
    session_to_finish = nullptr; // from here on this is the one end: no second lost line
    world_to_finish = nullptr;
    if (session.patience.count() > 0 && session.frames_shown == 0) {
        begin_exit(world);
        session.wait = look_at_exit(world);
        if (session.wait.chunks > 0) say_exit_wait(world, session.wait, nullptr);
    }
    session.lost = !finish_saves(world, session.patience);
    session.phase = Phase::DONE;
}

} // namespace game
