// Waiting on the background chunk writer in tests. The writer's own pace decides when a save
// lands or fails, so a test waits for the state it needs, never for a fixed time.
#pragma once

#include <chrono>
#include <thread>
#include <vector>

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

// The chunks whose newest image is not on disk yet, in the order first queued.
inline std::vector<game::Vec2i> unsaved_chunks(game::World& world) {
    game::WriterSnapshot snapshot;
    game::snapshot_chunk_writer(*world.writer, snapshot);
    std::vector<game::Vec2i> chunks;
    for (const game::UnsavedChunk& u : snapshot.chunks)
        chunks.push_back(u.pos);
    return chunks;
}

// Failed attempts in a row of the chunk's save; -1 when it is on disk.
inline int save_failures(game::World& world, game::Vec2i pos) {
    game::WriterSnapshot snapshot;
    game::snapshot_chunk_writer(*world.writer, snapshot);
    for (const game::UnsavedChunk& u : snapshot.chunks) {
        if (u.pos == pos) return u.failures;
    }
    return -1;
}

inline bool all_saved(game::World& world) {
    return unsaved_chunks(world).empty();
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
