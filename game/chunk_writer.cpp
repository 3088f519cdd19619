#include "game/chunk_writer.h"
#include "game/chunk_writer_test_queries.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "game/mutex.h"

namespace game {

using Clock = std::chrono::steady_clock;

// A walk across a chunk border queues six images at once; more than this in one batch only
// delays the first reports.
constexpr size_t MAX_BATCH = 16;
// A failing save waits this long before its next attempt, twice as long after each further
// failure, up to the cap: a full disk costs a few system calls a second, never a busy loop.
constexpr std::chrono::milliseconds FIRST_RETRY_PAUSE{100};
constexpr std::chrono::milliseconds MAX_RETRY_PAUSE{5000};
// While the game waits for its last saves, a disk the player is clearing is tried at least once a
// second.
constexpr std::chrono::milliseconds MAX_EXIT_RETRY_PAUSE{1000};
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

// One chunk whose newest image is not durable yet.
struct PendingSave {
    Vec2i pos;
    // The newest image: the frame thread writes it, the writer copies it out and, when the entry
    // goes, moves the buffer to the spares.
    std::unique_ptr<ChunkImage> image;
    uint64_t seq = 0;         // of that image
    uint64_t writing_seq = 0; // the image the writer is writing now; 0: none
    int failures = 0;         // failed attempts in a row
    int exit_failures = 0;    // of them, attempts begun since the exit began
    Clock::time_point next_attempt;
    // Failed EXIT_ATTEMPTS times in a bounded flush, or its aside failed: not tried again.
    bool given_up = false;
    // An attempt renamed its file into place and no directory sync has succeeded since: the file's
    // name may not survive a power cut. Only a later successful sync clears it.
    bool renamed_unsynced = false;
    AsideFirst aside = AsideFirst::NOTHING; // to do before the first write
    uint64_t aside_seq = 0;                 // the image queued with that request
    // It could not be done: given up and never written, so an image queued before the frame
    // thread has read the report is never written over the entry. The poll drops it.
    bool aside_failed = false;
};

// Everything the two threads share is guarded by `mutex`, and the analysis checks every access to
// these fields. It cannot follow a pointer into the table: an entry found under the lock is used
// before that lock is let go, and never kept. The rest is fixed before the thread starts, or the
// frame thread's alone.
struct ChunkWriter {
    explicit ChunkWriter(std::string dir) : chunks_dir(std::move(dir)) {}

    const std::string chunks_dir;
    Mutex mutex;
    CondVar work;     // to the writer: an image was queued, or a new phase
    CondVar progress; // from the writer: a batch is done, or the thread has ended
    std::vector<PendingSave> pending GUARDED_BY(mutex);
    std::vector<SaveReport> reports GUARDED_BY(mutex);                // since the last poll
    std::vector<std::unique_ptr<ChunkImage>> spare GUARDED_BY(mutex); // of entries gone
    uint64_t last_seq GUARDED_BY(mutex) = 0;
    // The burst of images being queued: its first and its latest, while the writer waits for it
    // to end.
    Clock::time_point burst_start GUARDED_BY(mutex) = Clock::time_point::max();
    Clock::time_point last_queued GUARDED_BY(mutex);
    WriterPhase phase GUARDED_BY(mutex) = WriterPhase::SAVING;
    // The episode of failures under way, when failing_chunks is not 0: its first chunk, how many
    // chunks and attempts failed, and the latest failure.
    Vec2i failing_pos GUARDED_BY(mutex) = {0, 0};
    int failing_chunks GUARDED_BY(mutex) = 0;
    int failing_attempts GUARDED_BY(mutex) = 0;
    FileResult latest_failure GUARDED_BY(mutex) = {true, FileStep::OPEN, 0};

    std::thread thread;             // the frame thread's: started and joined by it
    std::vector<SaveReport> polled; // the frame thread's: what the last poll returned
};

static PendingSave* find_pending(ChunkWriter& writer, Vec2i pos) REQUIRES(writer.mutex) {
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
    bool during_exit; // begun after the exit began: counts towards giving up
    AsideFirst aside;
    KeptAside kept; // when aside
    bool renamed;   // into place, whatever the directory sync then did
    bool unsynced;  // an earlier attempt's rename still waits for a directory sync
    bool synced;    // a directory sync succeeded after this attempt (and every earlier rename)
    FileResult result;
};

static bool exit_began(const ChunkWriter& writer) REQUIRES(writer.mutex) {
    return writer.phase == WriterPhase::HURRYING || writer.phase == WriterPhase::FLUSHING;
}

// Due now: its pause is over, or the exit has not tried it yet.
static bool is_due(const ChunkWriter& writer, const PendingSave& p, Clock::time_point now)
    REQUIRES(writer.mutex) {
    if (p.writing_seq != 0 || p.given_up) return false;
    return p.next_attempt <= now || (exit_began(writer) && p.exit_failures == 0);
}

// Takes every image that is due, up to a batch.
static size_t take_due(ChunkWriter& writer, std::vector<Taken>& batch, Clock::time_point now)
    REQUIRES(writer.mutex) {
    size_t n = 0;
    for (PendingSave& p : writer.pending) {
        if (n == batch.size()) break;
        if (!is_due(writer, p, now)) continue;
        std::memcpy(batch[n].image->bytes, p.image->bytes, CHUNK_FILE_SIZE);
        batch[n].pos = p.pos;
        batch[n].seq = p.seq;
        batch[n].during_exit = exit_began(writer);
        batch[n].aside = p.aside;
        batch[n].unsynced = p.renamed_unsynced;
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
        t.synced = false;
        // A rename of an earlier attempt that no sync has covered needs one, whatever this
        // attempt does.
        renamed = renamed || t.unsynced;
        if (t.aside != AsideFirst::NOTHING) {
            // The write would keep only an over-long file's first bytes, and replace any other
            // entry: what is there goes aside first, durably.
            const std::string path = chunk_file_name(chunks_dir, t.pos);
            t.kept = t.aside == AsideFirst::COPY ? copy_aside(chunks_dir, t.pos, path)
                                                 : keep_aside(chunks_dir, t.pos, path);
            if (!t.kept.ok) {
                t.result = {false, t.kept.step, t.kept.error};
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
    for (size_t i = 0; i < n; i++) {
        batch[i].synced = synced.ok;
        if (batch[i].result.ok && !synced.ok) batch[i].result = synced;
    }
}

static void erase_pending(ChunkWriter& writer, PendingSave* p) REQUIRES(writer.mutex) {
    if (writer.spare.size() < MAX_SPARE) writer.spare.push_back(std::move(p->image));
    writer.pending.erase(writer.pending.begin() + (p - writer.pending.data()));
}

// Files the outcome of each image and the reports for the frame thread.
static void settle_batch(ChunkWriter& writer, std::vector<Taken>& batch, size_t n,
                         Clock::time_point now) REQUIRES(writer.mutex) {
    const bool was_failing = writer.failing_chunks != 0;
    int failed_now = 0;
    FileResult first_failure = {true, FileStep::OPEN, 0};
    Vec2i first_pos = {0, 0};
    for (size_t i = 0; i < n; i++) {
        Taken& t = batch[i];
        // Only this function removes entries, and never one being written: the entry is there.
        // Were it not, its outcome would have nowhere to go.
        PendingSave* p = find_pending(writer, t.pos);
        if (p == nullptr) continue;
        p->writing_seq = 0;
        if (t.aside != AsideFirst::NOTHING) {
            if (!t.kept.ok) {
                // Never written there: the entry stays as it is, and the frame thread is told.
                SaveReport r = {SaveNews::ASIDE_FAILED, t.pos};
                r.result = t.result;
                writer.reports.push_back(r);
                p->aside_failed = true;
                p->given_up = true;
                continue;
            }
            SaveReport r = {SaveNews::KEPT_ASIDE, t.pos};
            r.damaged_n = t.kept.damaged_n;
            writer.reports.push_back(r);
            p->aside = AsideFirst::NOTHING;
        }
        if (t.synced) p->renamed_unsynced = false;
        if (t.renamed && !t.result.ok) p->renamed_unsynced = true;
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
        writer.latest_failure = t.result;
        if (t.during_exit) p->exit_failures++;
        if (writer.phase == WriterPhase::FLUSHING && p->exit_failures >= EXIT_ATTEMPTS)
            p->given_up = true;
        p->next_attempt =
            now + (t.during_exit ? std::min(retry_pause(p->exit_failures), MAX_EXIT_RETRY_PAUSE)
                                 : retry_pause(p->failures));
    }
    if (!was_failing && failed_now > 0) {
        writer.failing_pos = first_pos;
        SaveReport r = {SaveNews::FAILING, first_pos};
        r.result = first_failure;
        r.chunks = failed_now;
        writer.reports.push_back(r);
    }
    const bool still_failing = std::any_of(writer.pending.begin(), writer.pending.end(),
                                           [](const PendingSave& p) { return p.failures > 0; });
    if (writer.failing_chunks != 0 && !still_failing) {
        SaveReport r = {SaveNews::SAVED_AGAIN, writer.failing_pos};
        r.chunks = writer.failing_chunks;
        r.failures = writer.failing_attempts;
        writer.reports.push_back(r);
        writer.failing_chunks = 0;
        writer.failing_attempts = 0;
        writer.latest_failure = {true, FileStep::OPEN, 0};
    }
}

// Whether the exit flush has nothing left to wait for.
static bool flush_done(const ChunkWriter& writer) REQUIRES(writer.mutex) {
    return std::all_of(writer.pending.begin(), writer.pending.end(),
                       [](const PendingSave& p) { return p.given_up; });
}

static void run_writer(ChunkWriter& writer) {
    std::vector<Taken> batch(MAX_BATCH);
    for (Taken& t : batch)
        t.image = std::make_unique_for_overwrite<ChunkImage>();

    MutexLock lock(writer.mutex);
    while (writer.phase != WriterPhase::STOPPING) {
        const auto now = Clock::now();
        if (!exit_began(writer) && writer.burst_start != Clock::time_point::max() &&
            now < writer.last_queued + BURST_QUIET && now < writer.burst_start + BURST_CAP) {
            writer.work.wait_until(writer.mutex, std::min(writer.last_queued + BURST_QUIET,
                                                          writer.burst_start + BURST_CAP));
            continue;
        }
        writer.burst_start = Clock::time_point::max();
        const size_t n = take_due(writer, batch, now);
        if (n == 0) {
            // Nothing due: sleep until an image is queued, a new phase is asked for, or the next
            // retry is due.
            auto wake = Clock::time_point::max();
            for (const PendingSave& p : writer.pending) {
                if (!p.given_up && p.writing_seq == 0) wake = std::min(wake, p.next_attempt);
            }
            if (wake == Clock::time_point::max()) {
                writer.work.wait(writer.mutex);
            } else {
                writer.work.wait_until(writer.mutex, wake);
            }
            continue;
        }
        lock.unlock();
        write_batch(writer.chunks_dir, batch, n);
        lock.lock();
        settle_batch(writer, batch, n, Clock::now());
        writer.progress.notify_all();
    }
    writer.phase = WriterPhase::STOPPED;
    writer.progress.notify_all();
}

// ---- Frame thread -----------------------------------------------------------------------------

ChunkWriterPtr start_chunk_writer(const std::string& chunks_dir) {
    ChunkWriterPtr writer(new ChunkWriter(chunks_dir));
    writer->thread = std::thread(run_writer, std::ref(*writer));
    return writer;
}

uint64_t queue_chunk_image(ChunkWriter& writer, Vec2i pos, const uint8_t (&image)[CHUNK_FILE_SIZE],
                           AsideFirst aside) {
    uint64_t seq;
    {
        MutexLock lock(writer.mutex);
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
            p->aside = aside;
            p->aside_seq = seq;
        }
        // A failing chunk keeps its pause: the disk is most likely still full.
        std::memcpy(p->image->bytes, image, CHUNK_FILE_SIZE);
        p->seq = seq;
        p->given_up = p->aside_failed;
    }
    writer.work.notify_one();
    return seq;
}

bool find_pending_image(ChunkWriter& writer, Vec2i pos, uint8_t (&image)[CHUNK_FILE_SIZE]) {
    MutexLock lock(writer.mutex);
    const PendingSave* p = find_pending(writer, pos);
    if (p == nullptr) return false;
    std::memcpy(image, p->image->bytes, CHUNK_FILE_SIZE);
    return true;
}

const std::vector<SaveReport>& poll_chunk_writer(ChunkWriter& writer) {
    writer.polled.clear();
    MutexLock lock(writer.mutex);
    // Swapped, not copied: both vectors keep their room, so a steady game allocates nothing.
    std::swap(writer.polled, writer.reports);
    // A chunk whose aside failed is dropped with its report, once the frame thread knows not to
    // save it: the report then says whether images newer than the one asked with went too.
    for (SaveReport& r : writer.polled) {
        if (r.news != SaveNews::ASIDE_FAILED) continue;
        PendingSave* p = find_pending(writer, r.pos);
        if (p == nullptr || !p->aside_failed) continue;
        r.changed = p->seq != p->aside_seq;
        erase_pending(writer, p);
    }
    return writer.polled;
}

void snapshot_chunk_writer(ChunkWriter& writer, WriterSnapshot& out) {
    out.chunks.clear();
    MutexLock lock(writer.mutex);
    for (const PendingSave& p : writer.pending)
        out.chunks.push_back({p.pos, p.failures, p.renamed_unsynced});
    out.trouble = writer.latest_failure;
    out.phase = writer.phase;
}

// ---- Exit -------------------------------------------------------------------------------------

// Only ever forward: an exit that gives up is never made to wait without end again.
static void enter_phase(ChunkWriter& writer, WriterPhase phase) REQUIRES(writer.mutex) {
    if (writer.phase >= phase) return;
    writer.phase = phase;
    writer.work.notify_one();
}

void hurry_chunk_writer(ChunkWriter& writer) {
    MutexLock lock(writer.mutex);
    enter_phase(writer, WriterPhase::HURRYING);
}

// The moment a wait of `patience` from now gives up; max for WAIT_FOREVER, which the clock
// cannot add.
static Clock::time_point give_up_after(std::chrono::milliseconds patience) {
    return patience == WAIT_FOREVER ? Clock::time_point::max() : Clock::now() + patience;
}

// Waits for the writer's next batch or its end; false, without waiting, once give_up has passed.
static bool wait_for_progress(ChunkWriter& writer, Clock::time_point give_up)
    REQUIRES(writer.mutex) {
    if (give_up == Clock::time_point::max()) {
        writer.progress.wait(writer.mutex);
        return true;
    }
    if (Clock::now() >= give_up) return false;
    writer.progress.wait_until(writer.mutex, give_up);
    return true;
}

bool flush_chunk_writer(ChunkWriter& writer, std::chrono::milliseconds timeout) {
    const auto give_up = give_up_after(timeout);
    MutexLock lock(writer.mutex);
    // Failures since the exit began count towards this flush's attempts: a chunk already tried as
    // often in the exit wait is given up after one more.
    enter_phase(writer, WriterPhase::FLUSHING);
    while (!flush_done(writer)) {
        if (writer.phase != WriterPhase::FLUSHING) return false; // stopped meanwhile
        if (!wait_for_progress(writer, give_up)) return false;
    }
    return true;
}

bool stop_chunk_writer(ChunkWriter& writer, std::chrono::milliseconds patience) {
    if (!writer.thread.joinable()) { // joined, or left alone by an earlier stop
        MutexLock lock(writer.mutex);
        return writer.phase == WriterPhase::STOPPED;
    }
    const auto give_up = give_up_after(patience);
    {
        MutexLock lock(writer.mutex);
        enter_phase(writer, WriterPhase::STOPPING);
        while (writer.phase != WriterPhase::STOPPED) {
            if (!wait_for_progress(writer, give_up)) break;
        }
        if (writer.phase != WriterPhase::STOPPED) {
            // Inside a write or a sync that has not returned (a hung disk): the thread goes on
            // alone, and the process may end around it. A temporary is only ever renamed whole,
            // so nothing it leaves can be torn.
            writer.thread.detach();
            return false;
        }
    }
    writer.thread.join();
    return true;
}

void StopChunkWriter::operator()(ChunkWriter* writer) const {
    // A thread left inside a hung call still uses its state, which is then kept to the end.
    if (stop_chunk_writer(*writer, WAIT_FOREVER)) delete writer;
}

// ---- Test queries -----------------------------------------------------------------------------

uint64_t TEST_last_image_seq(ChunkWriter& writer) {
    MutexLock lock(writer.mutex);
    return writer.last_seq;
}

std::chrono::milliseconds TEST_next_attempt_in(ChunkWriter& writer, Vec2i pos) {
    MutexLock lock(writer.mutex);
    const PendingSave* p = find_pending(writer, pos);
    if (p == nullptr) return std::chrono::milliseconds{-1};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(p->next_attempt - Clock::now());
    return std::max(left, std::chrono::milliseconds{0});
}

size_t TEST_unpolled_reports(ChunkWriter& writer) {
    MutexLock lock(writer.mutex);
    return writer.reports.size();
}

} // namespace game
