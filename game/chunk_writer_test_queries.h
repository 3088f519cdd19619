// Queries of the writer's state that only tests and benchmarks make; the game never calls them.
// Each carries the TEST_ prefix, so a call from game code stands out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "game/chunk_writer.h"
#include "game/math.h"

namespace game {

// The sequence number of the image queued last; 0 before the first.
uint64_t TEST_last_image_seq(ChunkWriter& writer);

// How long until the chunk's next attempt (0 when it is due); -1 ms when nothing of it is pending.
std::chrono::milliseconds TEST_next_attempt_in(ChunkWriter& writer, Vec2i pos);

// How many reports wait for the next poll.
size_t TEST_unpolled_reports(ChunkWriter& writer);

} // namespace game
