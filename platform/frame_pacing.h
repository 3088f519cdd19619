// When each frame is presented at a frame-rate target: a schedule of deadlines one target apart,
// so a late wake-up never delays the frames after it, and a wait that sleeps most of the way and
// spins for the last stretch, so the present lands on its deadline.
//
// The schedule is plain arithmetic on nanosecond times; the wait reads and sleeps on the clock it
// is given, the system's in the game and a simulated one in tests.
#pragma once

#include <cstdint>

namespace platform {

// A frame later than this behind its deadline restarts the schedule from its own present:
// catching up on it would bunch the next frames together.
constexpr int64_t LATE_RESET_NS = 4'000'000;

// The spin before a deadline covers the sleep's recent worst wake-up lateness, within these.
constexpr int64_t MIN_SPIN_NS = 100'000;
constexpr int64_t MAX_SPIN_NS = 500'000;

struct FramePacing {
    int64_t last_present_ns = 0;   // when the last frame was presented
    int64_t deadline_ns = 0;       // when the next frame is due; 0: no schedule yet
    int64_t spin_ns = MIN_SPIN_NS; // how long before a deadline the sleep ends
    // False: the wait sleeps until the deadline itself. For a thread that must have used next to
    // nothing of its share when it presents (presenter.h), and sleeps with the finest timer slack.
    bool spins = true;
};

// How long the kernel lets one of the game's threads run before another task's turn may come.
// Under the kernel's default scheduler (EEVDF, Linux 6.12 and later) a thread that wakes with a
// shorter slice than the running task takes its core at once; with the default slice it waits
// for the core's next tick, up to 4 ms on a busy machine, and so does the frame it was to present.
// It changes when the threads run, not how much: their share of the machine stays the same.
constexpr int64_t SCHED_SLICE_NS = 500'000;

// The kernel's struct sched_attr, as sched_setattr and sched_getattr take it; the C library does
// not declare it.
struct SchedAttr {
    uint32_t size, policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period; // runtime: the slice, under the default policy
};

// Asks for SCHED_SLICE_NS for the calling thread, and so for the threads it starts after it:
// SDL's, the OpenGL rasteriser's, the chunk writer. Older kernels take the request and ignore it.
// A thread under another policy than the default (SCHED_BATCH, real time) is left as it is, and
// the thread's nice value is kept.
void ask_for_short_slices();

// The same for `slice_ns`.
void ask_for_slice(int64_t slice_ns);

// CLOCK_MONOTONIC in nanoseconds: the clock of the schedule and of GetTime.
int64_t monotonic_ns();

// What the wait reads and sleeps on.
struct Clock {
    int64_t (*now)();               // monotonic nanoseconds
    void (*sleep_until)(int64_t t); // returns at t or later, never early
};
extern const Clock SYSTEM_CLOCK; // monotonic_ns, clock_nanosleep

// Starts the schedule from `now_ns`, as if a frame had just been presented.
void start_pacing(FramePacing& p, int64_t now_ns);

// When the frame finished at `now_ns` is to be presented: its deadline, or now when there is no
// target (`target_ns` <= 0) or the frame is late.
int64_t present_time(const FramePacing& p, int64_t target_ns, int64_t now_ns);

// Books the frame presented at `presented_ns` (what present_time gave, or the clock when the wait
// woke late) and moves the deadline on; returns the frame's duration in seconds, never less than
// the target, as GetFrameTime reports it.
double book_present(FramePacing& p, int64_t target_ns, int64_t presented_ns);

// The spin to use after a sleep woke `late_ns` after it was asked to: at once up to the lateness
// with a margin, slowly back down when wake-ups come sooner again.
int64_t next_spin(int64_t spin_ns, int64_t late_ns);

// Sleeps until `p.spin_ns` before `deadline_ns`, then spins until it: a sleep's wake-up comes
// tens of microseconds late on a quiet machine, and more on a busy one. The spin is then fitted
// to how late the sleep woke after the instant it asked for. Without `p.spins`, only sleeps until
// `deadline_ns`. Returns the clock on leaving.
int64_t wait_until(FramePacing& p, int64_t deadline_ns, const Clock& clock);

// Presents the frame whose drawing is done now when it is due: waits on `clock` for its deadline,
// calls `present` on the calling thread, and books the frame at the instant the wait let it
// through, so the next deadline and GetFrameTime count from the present rather than from the end
// of the drawing. Returns the frame's duration, as book_present does.
double present_when_due(FramePacing& p, int64_t target_ns, const Clock& clock, void (*present)());

} // namespace platform
