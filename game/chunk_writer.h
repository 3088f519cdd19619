// The game's one background thread: it makes chunk images durable, so no frame waits for the
// disk. The frame thread encodes a chunk and queues its image; the writer writes it with
// write_chunk_file, syncs the chunks directory once per batch of renames, and leaves a report
// that the frame thread picks up once per frame. It never sees the loaded-chunk table, and it
// prints nothing: game/world decides what to say.
//
// Per chunk, images reach the disk in the order they were made; a newer image replaces one still
// waiting. An image is durable once its rename is followed by a directory sync that succeeded; it
// stays in the pending table until then, or until the exit flush has given it up after
// EXIT_ATTEMPTS failures of its own: a failing save is retried after a pause that grows with
// every failure. A chunk whose file could not be used may ask for that file to be kept aside
// first (a copy of an over-long file, the entry itself of a short or special one); no image is
// written under its name before what was kept aside is on disk.
//
// Sections: records | frame thread | exit. What only tests ask is in chunk_writer_test_queries.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "game/chunk_file.h"
#include "game/math.h"

namespace game {

// ---- Records ----------------------------------------------------------------------------------

struct ChunkImage {
    uint8_t bytes[CHUNK_FILE_SIZE];
};

// What the writer does with the entry under a chunk's name before it first writes there.
enum class AsideFirst : uint8_t {
    NOTHING,
    COPY, // an over-long file: copied aside whole (copy_aside), then written over
    MOVE, // a short file or a special entry: moved aside itself (keep_aside), then replaced
};

// FAILING and SAVED_AGAIN are the writer's, not a chunk's: one pair per episode of failures,
// however many chunks it takes.
enum class SaveNews : uint8_t {
    DURABLE,      // the image seq is in its file, and the file's name in the directory, on disk
    FAILING,      // saves began failing: result says which step and why, chunks how many failed
    SAVED_AGAIN,  // every chunk that failed is durable again: chunks of them, after failures
    KEPT_ASIDE,   // what AsideFirst asked of pos is on disk as its X_Y.damaged-N, N = damaged_n
    ASIDE_FAILED, // it could not be (result): its images are dropped by the poll, none written
};

struct SaveReport {
    SaveNews news;
    Vec2i pos;        // FAILING, SAVED_AGAIN: the first chunk that failed
    uint64_t seq = 0; // DURABLE: the image now on disk
    FileResult result = {true, FileStep::OPEN, 0}; // FAILING, ASIDE_FAILED
    int chunks = 0;                                // FAILING, SAVED_AGAIN
    int failures = 0;                              // SAVED_AGAIN: failed attempts in the episode
    int damaged_n = 0;                             // KEPT_ASIDE
    // ASIDE_FAILED: images newer than the one queued with the request were dropped too
    bool changed = false;
};

// The writer's state, private to chunk_writer.cpp: the frame thread reaches it only through the
// functions below.
struct ChunkWriter;

// Where the writer is, from its start to its end; it only ever moves down this list.
enum class WriterPhase : uint8_t {
    SAVING,   // images are written as they come, a failing one retried after growing pauses
    HURRYING, // the exit waits in the window: everything now, retried at least once a second
    FLUSHING, // a bounded exit: the same, and a save given up after EXIT_ATTEMPTS failures
    STOPPING, // ends once the batch it is writing is done
    STOPPED,  // the thread has returned
};

// What is not on disk yet, and why: taken under the writer's lock in one go.
struct UnsavedChunk {
    Vec2i pos;
    int failures;          // failed attempts in a row
    bool renamed_unsynced; // renamed into place, no directory sync since: a power cut may undo it
};
struct WriterSnapshot {
    std::vector<UnsavedChunk> chunks;               // in the order first queued
    FileResult trouble = {true, FileStep::OPEN, 0}; // the latest failure while saves fail
    WriterPhase phase = WriterPhase::SAVING;
};

// Stops the thread (after the batch it is writing), joins it and frees the state; what is still
// pending is dropped. A thread that an earlier bounded stop left inside a hung call keeps its
// state to the end of the process.
struct StopChunkWriter {
    void operator()(ChunkWriter* writer) const;
};
using ChunkWriterPtr = std::unique_ptr<ChunkWriter, StopChunkWriter>;

// ---- Frame thread -----------------------------------------------------------------------------

ChunkWriterPtr start_chunk_writer(const std::string& chunks_dir);

// Copies the image into the pending table and wakes the writer; returns the image's sequence
// number (1, 2, 3, ... per writer). Never waits for the disk. With an aside, the writer first keeps
// the entry under the chunk's name aside as asked and reports KEPT_ASIDE or ASIDE_FAILED; it is
// asked for with a chunk's first image, and a newer one queued meanwhile waits behind it.
uint64_t queue_chunk_image(ChunkWriter& writer, Vec2i pos, const uint8_t (&image)[CHUNK_FILE_SIZE],
                           AsideFirst aside = AsideFirst::NOTHING);

// The newest image of a chunk that is waiting or being written, which is newer than its file.
bool find_pending_image(ChunkWriter& writer, Vec2i pos, uint8_t (&image)[CHUNK_FILE_SIZE]);

// The reports since the last call, valid until the next. Allocates nothing when there are none.
// A chunk whose aside failed leaves the pending table with its report, never written.
const std::vector<SaveReport>& poll_chunk_writer(ChunkWriter& writer);

// Fills `out` (reusing its room, so a steady caller allocates nothing) with every chunk whose
// newest image is not durable yet.
void snapshot_chunk_writer(ChunkWriter& writer, WriterSnapshot& out);

// ---- Exit -------------------------------------------------------------------------------------

// From now on every pending image is written at once, pauses or not, and what fails is retried at
// least once a second, without ever giving up. Never waits: for the exit wait in the window.
void hurry_chunk_writer(ChunkWriter& writer);

// The same, and waits until each image is durable or has failed EXIT_ATTEMPTS times since the
// exit began. Returns false when the timeout ran out first (call again to go on waiting) or the
// writer was stopped.
constexpr int EXIT_ATTEMPTS = 5;
bool flush_chunk_writer(ChunkWriter& writer, std::chrono::milliseconds timeout);
constexpr std::chrono::milliseconds WAIT_FOREVER = std::chrono::milliseconds::max();

// Asks the thread to stop after the batch it is writing and waits up to `patience` for it. True
// once it has ended; false when it is still inside that batch (a flush that never returns): it
// is then left to run alone while the process ends. Either way the state stays for the queries
// above, and the reports of that batch wait for the next poll.
bool stop_chunk_writer(ChunkWriter& writer, std::chrono::milliseconds patience);

} // namespace game
