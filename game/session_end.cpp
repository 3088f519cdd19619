#include "game/session_end.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace game {

namespace {
// The only thing the handler does: an atomic store is async-signal-safe when it is lock-free.
std::atomic<int> ending_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The frame thread's, and the platform's presenter's when a lost display ends the game on it: the
// frame thread waits for that thread meanwhile.
World* world_to_finish = nullptr;

extern "C" void on_ending_signal(int signal) {
    ending_signal.store(signal, std::memory_order_relaxed);
}

void finish_at_exit() {
    World* world = world_to_finish;
    if (world == nullptr) return;
    world_to_finish = nullptr;
    if (finish_saves(*world, true)) return; // with the status exit() was given
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE); // exit() must not be called again from an exit handler
}
} // namespace

void catch_ending_signals() {
    struct sigaction action = {};
    action.sa_handler = on_ending_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART; // the writer's system calls go on as if nothing happened
    for (const int signal : {SIGHUP, SIGINT, SIGTERM, SIGQUIT})
        sigaction(signal, &action, nullptr);
}

bool ending_signal_received() {
    return ending_signal.load(std::memory_order_relaxed) != 0;
}

void finish_saves_on_exit(World& world) {
    static bool registered = false;
    if (!registered) registered = std::atexit(finish_at_exit) == 0;
    world_to_finish = &world;
}

bool end_session(World& world, bool wait_for_disk) {
    world_to_finish = nullptr;
    return finish_saves(world, wait_for_disk);
}

} // namespace game
