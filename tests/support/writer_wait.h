// Waiting on the background chunk writer in tests. The writer's own pace decides when a save
// lands or fails, so a test waits for the state it needs, never for a fixed time.
#pragma once

#include <chrono>
#include <thread>

#include "game/world.h"

// Checks done() every millisecond, for up to 20 s.
template <class F> bool wait_until(F&& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline bool all_saved(game::World& world) {
    return game::pending_chunks(*world.writer).empty();
}

// Every save handed over so far is on disk.
inline bool wait_saved(game::World& world) {
    return wait_until([&] { return all_saved(world); });
}

// The same, and the lines about them printed, as a frame's poll prints them: a damaged file kept
// aside, saves failing and succeeding again.
inline bool wait_saved_and_said(game::World& world) {
    const bool saved = wait_until([&] {
        game::poll_saves(world);
        return all_saved(world);
    });
    game::poll_saves(world);
    return saved;
}
