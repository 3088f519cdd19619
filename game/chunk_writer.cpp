#include "game/chunk_writer.h"

#include <algorithm>
#include <cstring>

namespace game {

using Clock = std::chrono::steady_clock;

// A walk across a chunk border queues six images at once; more than this in one batch only
// delays the first reports.
constexpr size_t MAX_BATCH = 16;
// A failing save waits this long before its next attempt, twice as long after each further
// failure, up to the cap: a full disk costs a few system calls a second, never a busy loop.
constexpr std::chrono::milliseconds FIRST_RETRY_PAUSE{100};
constexpr std::chrono::milliseconds MAX_RETRY_PAUSE{5000};
// A step hands over up to eighteen images within a millisecond or so. The writer waits for the
// burst to end before touching the directory, so the frame thread's own lookups in it never queue
// behind the writer's creates and renames, and the burst shares one directory sync. Images queued
// without a pause (a script, not a player) wait no longer than the cap.
constexpr std::chrono::microseconds BURST_QUIET{2000};
constexpr std::chrono::microseconds BURST_CAP{10000};
// Buffers of durable images kept for the next chunks: a walk then queues into warm memory
// instead of asking the allocator for fresh pages on the frame thread.
constexpr size_t MAX_SPARE = 32;

// ---- Records ----------------------------------------------------------------------------------

static PendingSave* find_pending(ChunkWriter& writer, Vec2i pos) {
    for (PendingSave& p : writer.pending) {
        if (p.pos == pos) return &p;
    }
    return nullptr;
}

static std::chrono::milliseconds retry_pause(int failures) {
    auto pause = FIRST_RETRY_PAUSE;
    for (int i = 1; i < failures && pause < MAX_RETRY_PAUSE; i++)
        pause *= 2;
    return std::min(pause, MAX_RETRY_PAUSE);
}

// ---- The writer thread ------------------------------------------------------------------------

// One image the writer took out of the pending table, in a buffer of its own, so the frame
// thread may queue a newer one meanwhile.
struct Taken {
    Vec2i pos;
    uint64_t seq;
    std::unique_ptr<ChunkImage> image;
    FileResult result;
};

// Under the lock: takes every image that is due, up to a batch.
static size_t take_due(ChunkWriter& writer, std::vector<Taken>& batch, Clock::time_point now) {
    size_t n = 0;
    for (PendingSave& p : writer.pending) {
        if (n == batch.size()) break;
        if (p.writing_seq != 0 || p.given_up) continue;
        if (!writer.flushing && p.next_attempt > now) continue;
        std::memcpy(batch[n].image->bytes, p.image->bytes, CHUNK_FILE_SIZE);
        batch[n].pos = p.pos;
        batch[n].seq = p.seq;
        p.writing_seq = p.seq;
        n++;
    }
    return n;
}

// Without the lock: the slow part.
static void write_batch(const std::string& chunks_dir, std::vector<Taken>& batch, size_t n) {
    bool renamed = false;
    for (size_t i = 0; i < n; i++) {
        batch[i].result = write_chunk_file(chunks_dir, batch[i].pos, batch[i].image->bytes);
        renamed = renamed || batch[i].result.ok;
    }
    if (!renamed) return;
    // One directory sync for all the renames of the batch; until it is done, none is durable.
    const FileResult synced = sync_directory(chunks_dir);
    if (synced.ok) return;
    for (size_t i = 0; i < n; i++) {
        if (batch[i].result.ok) batch[i].result = synced;
    }
}

// Under the lock: files the outcome of each image and the reports for the frame thread.
static void settle_batch(ChunkWriter& writer, const std::vector<Taken>& batch, size_t n,
                         Clock::time_point now) {
    for (size_t i = 0; i < n; i++) {
        const Taken& t = batch[i];
        PendingSave* p = find_pending(writer, t.pos); // only this thread removes entries
        p->writing_seq = 0;
        if (t.result.ok) {
            writer.reports.push_back({SaveNews::DURABLE, t.pos, t.seq, t.result, 0});
            if (p->failures > 0)
                writer.reports.push_back(
                    {SaveNews::SAVED_AGAIN, t.pos, t.seq, t.result, p->failures});
            p->failures = 0;
            p->next_attempt = now; // a newer image, if any, goes next
            if (p->seq == t.seq) {
                if (writer.spare.size() < MAX_SPARE) writer.spare.push_back(std::move(p->image));
                writer.pending.erase(writer.pending.begin() + (p - writer.pending.data()));
            }
            continue;
        }
        p->failures++;
        if (p->failures == 1)
            writer.reports.push_back({SaveNews::FAILING, t.pos, t.seq, t.result, 0});
        p->next_attempt = now + retry_pause(p->failures);
        if (writer.flushing) p->given_up = true;
    }
}

// Under the lock: whether the exit flush has nothing left to wait for.
static bool flush_done(const ChunkWriter& writer) {
    return std::all_of(writer.pending.begin(), writer.pending.end(),
                       [](const PendingSave& p) { return p.given_up; });
}

static void run_writer(ChunkWriter& writer) {
    std::vector<Taken> batch(MAX_BATCH);
    for (Taken& t : batch)
        t.image = std::make_unique_for_overwrite<ChunkImage>();

    std::unique_lock lock(writer.mutex);
    while (!writer.stopping) {
        const auto now = Clock::now();
        if (!writer.flushing && writer.burst_start != Clock::time_point::max() &&
            now < writer.last_queued + BURST_QUIET && now < writer.burst_start + BURST_CAP) {
            writer.work.wait_until(
                lock, std::min(writer.last_queued + BURST_QUIET, writer.burst_start + BURST_CAP));
            continue;
        }
        writer.burst_start = Clock::time_point::max();
        const size_t n = take_due(writer, batch, now);
        if (n == 0) {
            // Nothing due: sleep until an image is queued, a flush or stop is asked for, or the
            // next retry is due.
            auto wake = Clock::time_point::max();
            for (const PendingSave& p : writer.pending) {
                if (!p.given_up) wake = std::min(wake, p.next_attempt);
            }
            if (wake == Clock::time_point::max()) {
                writer.work.wait(lock);
            } else {
                writer.work.wait_until(lock, wake);
            }
            continue;
        }
        lock.unlock();
        write_batch(writer.chunks_dir, batch, n);
        lock.lock();
        settle_batch(writer, batch, n, Clock::now());
        writer.progress.notify_all();
    }
}

// ---- Frame thread -----------------------------------------------------------------------------

ChunkWriterPtr start_chunk_writer(const std::string& chunks_dir) {
    ChunkWriterPtr writer(new ChunkWriter);
    writer->chunks_dir = chunks_dir;
    writer->thread = std::thread(run_writer, std::ref(*writer));
    return writer;
}

uint64_t queue_chunk_image(ChunkWriter& writer, Vec2i pos,
                           const uint8_t (&image)[CHUNK_FILE_SIZE]) {
    uint64_t seq;
    {
        std::lock_guard lock(writer.mutex);
        const auto now = Clock::now();
        if (writer.burst_start == Clock::time_point::max()) writer.burst_start = now;
        writer.last_queued = now;
        seq = ++writer.last_seq;
        PendingSave* p = find_pending(writer, pos);
        if (p == nullptr) {
            std::unique_ptr<ChunkImage> buffer;
            if (writer.spare.empty()) {
                buffer = std::make_unique_for_overwrite<ChunkImage>();
            } else {
                buffer = std::move(writer.spare.back());
                writer.spare.pop_back();
            }
            writer.pending.push_back({pos, std::move(buffer), 0, 0, 0, now, false});
            p = &writer.pending.back();
        }
        // A failing chunk keeps its pause: the disk is most likely still full.
        std::memcpy(p->image->bytes, image, CHUNK_FILE_SIZE);
        p->seq = seq;
        p->given_up = false;
    }
    writer.work.notify_one();
    return seq;
}

bool find_pending_image(ChunkWriter& writer, Vec2i pos, uint8_t (&image)[CHUNK_FILE_SIZE]) {
    std::lock_guard lock(writer.mutex);
    const PendingSave* p = find_pending(writer, pos);
    if (p == nullptr) return false;
    std::memcpy(image, p->image->bytes, CHUNK_FILE_SIZE);
    return true;
}

const std::vector<SaveReport>& poll_chunk_writer(ChunkWriter& writer) {
    writer.polled.clear();
    std::lock_guard lock(writer.mutex);
    // Swapped, not copied: both vectors keep their room, so a steady game allocates nothing.
    std::swap(writer.polled, writer.reports);
    return writer.polled;
}

std::vector<Vec2i> pending_chunks(ChunkWriter& writer) {
    std::lock_guard lock(writer.mutex);
    std::vector<Vec2i> positions;
    for (const PendingSave& p : writer.pending)
        positions.push_back(p.pos);
    return positions;
}

// ---- Exit -------------------------------------------------------------------------------------

bool flush_chunk_writer(ChunkWriter& writer, std::chrono::milliseconds timeout) {
    std::unique_lock lock(writer.mutex);
    if (!writer.flushing) {
        writer.flushing = true;
        writer.work.notify_one();
    }
    const auto done = [&] { return flush_done(writer); };
    if (timeout == WAIT_FOREVER) {
        writer.progress.wait(lock, done);
        return true;
    }
    return writer.progress.wait_for(lock, timeout, done);
}

void stop_chunk_writer(ChunkWriter& writer) {
    if (!writer.thread.joinable()) return;
    {
        std::lock_guard lock(writer.mutex);
        writer.stopping = true;
    }
    writer.work.notify_one();
    writer.thread.join();
}

void StopChunkWriter::operator()(ChunkWriter* writer) const {
    stop_chunk_writer(*writer);
    delete writer;
}

} // namespace game
