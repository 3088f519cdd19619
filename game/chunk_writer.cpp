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
    bool during_flush; // begun after the exit flush was asked for: counts towards giving up
    bool copy_first;
    KeptAside copy; // when copy_first
    bool renamed;   // into place, whatever the directory sync then did
    FileResult result;
};

// Due now: its pause is over, or the exit flush has not tried it yet.
static bool is_due(const ChunkWriter& writer, const PendingSave& p, Clock::time_point now) {
    if (p.writing_seq != 0 || p.given_up) return false;
    return p.next_attempt <= now || (writer.flushing && p.exit_failures == 0);
}

// Under the lock: takes every image that is due, up to a batch.
static size_t take_due(ChunkWriter& writer, std::vector<Taken>& batch, Clock::time_point now) {
    size_t n = 0;
    for (PendingSave& p : writer.pending) {
        if (n == batch.size()) break;
        if (!is_due(writer, p, now)) continue;
        std::memcpy(batch[n].image->bytes, p.image->bytes, CHUNK_FILE_SIZE);
        batch[n].pos = p.pos;
        batch[n].seq = p.seq;
        batch[n].during_flush = writer.flushing;
        batch[n].copy_first = p.copy_first;
        p.writing_seq = p.seq;
        n++;
    }
    return n;
}

// Without the lock: the slow part.
static void write_batch(const std::string& chunks_dir, std::vector<Taken>& batch, size_t n) {
    bool renamed = false;
    for (size_t i = 0; i < n; i++) {
        Taken& t = batch[i];
        t.renamed = false;
        if (t.copy_first) {
            // The write would keep only the file's first bytes: the whole file goes aside first.
            t.copy = copy_aside(chunks_dir, t.pos, chunk_file_name(chunks_dir, t.pos));
            if (!t.copy.ok) {
                t.result = {false, FileStep::OPEN, t.copy.error};
                continue;
            }
        }
        t.result = write_chunk_file(chunks_dir, t.pos, t.image->bytes);
        t.renamed = t.result.ok;
        renamed = renamed || t.result.ok;
    }
    if (!renamed) return;
    // One directory sync for all the renames of the batch; until it is done, none is durable.
    const FileResult synced = sync_directory(chunks_dir);
    if (synced.ok) return;
    for (size_t i = 0; i < n; i++) {
        if (batch[i].result.ok) batch[i].result = synced;
    }
}

static void erase_pending(ChunkWriter& writer, PendingSave* p) {
    if (writer.spare.size() < MAX_SPARE) writer.spare.push_back(std::move(p->image));
    writer.pending.erase(writer.pending.begin() + (p - writer.pending.data()));
}

// Under the lock: files the outcome of each image and the reports for the frame thread.
static void settle_batch(ChunkWriter& writer, std::vector<Taken>& batch, size_t n,
                         Clock::time_point now) {
    int failed_now = 0;
    FileResult first_failure = {true, FileStep::OPEN, 0};
    Vec2i first_pos = {0, 0};
    for (size_t i = 0; i < n; i++) {
        Taken& t = batch[i];
        PendingSave* p = find_pending(writer, t.pos); // only this thread removes entries
        p->writing_seq = 0;
        if (t.copy_first) {
            if (!t.copy.ok) {
                // Never written over: the file stays as it is, and the frame thread is told.
                SaveReport r = {SaveNews::COPY_FAILED, t.pos};
                r.result = t.result;
                r.changed = p->seq != p->copy_seq;
                writer.reports.push_back(r);
                erase_pending(writer, p);
                continue;
            }
            SaveReport r = {SaveNews::KEPT_COPY, t.pos};
            r.damaged_n = t.copy.damaged_n;
            writer.reports.push_back(r);
            p->copy_first = false;
        }
        if (p->seq == t.seq) p->renamed = t.renamed && !t.result.ok;
        if (t.result.ok) {
            SaveReport r = {SaveNews::DURABLE, t.pos};
            r.seq = t.seq;
            writer.reports.push_back(r);
            p->failures = 0;
            p->next_attempt = now; // a newer image, if any, goes next
            if (p->seq == t.seq) erase_pending(writer, p);
            continue;
        }
        if (p->failures == 0) writer.failing_chunks++;
        p->failures++;
        writer.failing_attempts++;
        if (failed_now++ == 0) {
            first_failure = t.result;
            first_pos = t.pos;
        }
        if (t.during_flush && ++p->exit_failures >= EXIT_ATTEMPTS) p->given_up = true;
        p->next_attempt = now + retry_pause(t.during_flush ? p->exit_failures : p->failures);
    }
    if (!writer.failing && failed_now > 0) {
        writer.failing = true;
        writer.failing_pos = first_pos;
        writer.failing_chunks = failed_now;
        writer.failing_attempts = failed_now;
        SaveReport r = {SaveNews::FAILING, first_pos};
        r.result = first_failure;
        r.chunks = failed_now;
        writer.reports.push_back(r);
    }
    const bool still_failing = std::any_of(writer.pending.begin(), writer.pending.end(),
                                           [](const PendingSave& p) { return p.failures > 0; });
    if (writer.failing && !still_failing) {
        SaveReport r = {SaveNews::SAVED_AGAIN, writer.failing_pos};
        r.chunks = writer.failing_chunks;
        r.failures = writer.failing_attempts;
        writer.reports.push_back(r);
        writer.failing = false;
        writer.failing_chunks = 0;
        writer.failing_attempts = 0;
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
                if (!p.given_up && p.writing_seq == 0) wake = std::min(wake, p.next_attempt);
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

uint64_t queue_chunk_image(ChunkWriter& writer, Vec2i pos, const uint8_t (&image)[CHUNK_FILE_SIZE],
                           bool copy_first) {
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
            writer.pending.push_back({});
            p = &writer.pending.back();
            p->pos = pos;
            p->image = std::move(buffer);
            p->next_attempt = now;
            p->copy_first = copy_first;
            p->copy_seq = seq;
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

bool pending_renamed_unsynced(ChunkWriter& writer, Vec2i pos) {
    std::lock_guard lock(writer.mutex);
    const PendingSave* p = find_pending(writer, pos);
    return p != nullptr && p->renamed;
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
