// The frame-rate schedule on a scripted clock: when each frame is presented and what
// GetFrameTime reports for it, as drawing takes longer or shorter and wake-ups come late.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/frame_pacing.h"

namespace {

using platform::FramePacing;

constexpr int64_t MS = 1'000'000;
constexpr int64_t TARGET = 16'667'000; // SetTargetFPS(60)
constexpr int64_t START = 1000 * MS;

struct Presented {
    int64_t at;
    double seconds; // what GetFrameTime reports for the frame
};

// A frame whose drawing is done at `ready`, presented when the schedule says, or `late` after
// that when the wait wakes up late.
Presented present(FramePacing& p, int64_t ready, int64_t late = 0, int64_t target = TARGET) {
    const int64_t at = platform::present_time(p, target, ready) + late;
    return {at, platform::book_present(p, target, at)};
}

FramePacing started() {
    FramePacing p;
    platform::start_pacing(p, START);
    return p;
}

TEST(FramePacing, FramesThatFinishInTimeArePresentedOneTargetApart) {
    FramePacing p = started();
    const int64_t drawing[] = {1 * MS, 16 * MS, 0, 9 * MS, TARGET};
    for (int k = 1; k <= 5; k++) {
        const int64_t due = START + k * TARGET;
        const Presented f = present(p, due - TARGET + drawing[k - 1]);
        EXPECT_EQ(f.at, due) << "frame " << k;
        EXPECT_DOUBLE_EQ(f.seconds, TARGET / 1e9);
    }
}

TEST(FramePacing, LatenessDoesNotCarryIntoLaterFrames) {
    // Late by `late` at frame 3, from a slow wake-up or from drawing that ran over.
    const struct {
        const char* what;
        int64_t ready_after_due; // when drawing finished, after the deadline
        int64_t woke_late;
    } cases[] = {
        {"a wake-up 80 us late", 0, 80'000},
        {"a wake-up 3 ms late", 0, 3 * MS},
        {"drawing 2 ms over", 2 * MS, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FramePacing p = started();
        int64_t last = START;
        for (int k = 1; k <= 6; k++) {
            const int64_t due = START + k * TARGET;
            const bool late = k == 3;
            const Presented f =
                late ? present(p, due + c.ready_after_due, c.woke_late) : present(p, due - 5 * MS);
            const int64_t lateness = c.ready_after_due + c.woke_late;
            EXPECT_EQ(f.at, late ? due + lateness : due) << "frame " << k;
            // Never under the target, even for the frame that made up for the late one.
            EXPECT_DOUBLE_EQ(f.seconds, static_cast<double>(std::max(f.at - last, TARGET)) / 1e9)
                << "frame " << k;
            EXPECT_GE(f.seconds, TARGET / 1e9);
            last = f.at;
        }
    }
}

TEST(FramePacing, AReallyLateFrameRestartsTheScheduleFromItsPresent) {
    FramePacing p = started();
    present(p, START);
    const int64_t late_at = START + 2 * TARGET + platform::LATE_RESET_NS + 1;
    const Presented late = present(p, late_at);
    EXPECT_EQ(late.at, late_at);
    // Catching up would present the next frame 4 ms after this one.
    const Presented next = present(p, late_at + 1 * MS);
    EXPECT_EQ(next.at, late_at + TARGET);
    EXPECT_DOUBLE_EQ(next.seconds, TARGET / 1e9);
}

TEST(FramePacing, WithoutATargetFramesArePresentedAtOnceAndTimedAsTheyCame) {
    FramePacing p = started();
    const Presented f = present(p, START + 3 * MS, 0, 0);
    EXPECT_EQ(f.at, START + 3 * MS);
    EXPECT_DOUBLE_EQ(f.seconds, 0.003);
    // A target set again counts from the last present, not from a stale schedule.
    const Presented g = present(p, START + 4 * MS);
    EXPECT_EQ(g.at, START + 3 * MS + TARGET);
    EXPECT_EQ(present(p, g.at + 1 * MS).at, g.at + TARGET);
}

TEST(FramePacing, TheSpinFollowsWakeUpLatenessUpAtOnceAndDownSlowly) {
    const struct {
        int64_t spin, late, expected;
    } cases[] = {
        {platform::MIN_SPIN_NS, 10'000, platform::MIN_SPIN_NS},  // a quiet machine's wake-ups
        {platform::MIN_SPIN_NS, 300'000, 350'000},               // late: at once, with a margin
        {400'000, 0, 400'000 - (400'000 - 50'000) / 32},         // on time: a little shorter
        {platform::MIN_SPIN_NS, 30 * MS, platform::MAX_SPIN_NS}, // a stall is not spun for
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::next_spin(c.spin, c.late), c.expected)
            << "spin " << c.spin << ", late " << c.late;
    }
}

// ---- The wait on a simulated clock ------------------------------------------------------------
//
// Each reading of the clock moves it on by STEP, as a spin would; a sleep returns `wake_late`
// after the instant it asked for. So a present lands on the first reading at or after its
// deadline, within STEP of it.

constexpr int64_t STEP = 1000; // 1 us a reading

struct SimClock {
    int64_t now = START;
    int64_t wake_late = 0;
    std::vector<int64_t> sleeps;   // the instants sleeps asked to wake at
    std::vector<int64_t> presents; // the clock when each present was made
};
SimClock sim;

const platform::Clock SIM_CLOCK = {
    [] { return sim.now += STEP; },
    [](int64_t t) {
        sim.sleeps.push_back(t);
        sim.now = std::max(sim.now, t) + sim.wake_late;
    },
};

void sim_present() {
    sim.presents.push_back(sim.now);
}

// A frame whose drawing takes `drawing` after the last present, presented on the schedule.
double frame_on_sim_clock(FramePacing& p, int64_t drawing, int64_t target = TARGET) {
    sim.now = (sim.presents.empty() ? START : sim.presents.back()) + drawing;
    return platform::present_when_due(p, target, SIM_CLOCK, sim_present);
}

class PacingOnSimClock : public ::testing::Test {
  protected:
    void SetUp() override {
        sim = SimClock{};
        platform::start_pacing(p, START);
    }
    FramePacing p;
};

// Six hundred frames whose drawing takes from nothing to nearly all of the frame, and whose
// sleeps wake up late by less than the spin: every present on its deadline, the deadlines one
// target apart from the start to the last, and each frame booked at its present.
TEST_F(PacingOnSimClock, FramesArePresentedOnDeadlinesOneTargetApartWithoutDrift) {
    const int64_t drawing[] = {1 * MS, 15 * MS, 0, 9 * MS, 16 * MS, 4 * MS};
    sim.wake_late = 60'000;
    constexpr int FRAMES = 600;
    for (int k = 1; k <= FRAMES; k++) {
        const double seconds = frame_on_sim_clock(p, drawing[k % 6]);
        const int64_t due = START + k * TARGET;
        ASSERT_EQ(sim.presents.size(), static_cast<size_t>(k));
        const int64_t at = sim.presents.back();
        ASSERT_GE(at, due) << "frame " << k << " presented before its deadline";
        ASSERT_LT(at, due + STEP) << "frame " << k << " presented after its deadline";
        // Booked at its present: the time since the last present, never under the target.
        const int64_t last = k == 1 ? START : sim.presents[static_cast<size_t>(k - 2)];
        ASSERT_DOUBLE_EQ(seconds, static_cast<double>(std::max(at - last, TARGET)) / 1e9)
            << "frame " << k;
    }
}

// Without the spin the sleep asks for the deadline itself, and the frame is booked when it woke,
// on time or late; the schedule keeps to its deadlines.
TEST_F(PacingOnSimClock, WithoutTheSpinTheSleepEndsOnTheDeadline) {
    p.spins = false;
    const int64_t wake_lateness[] = {0, 300'000, 2 * MS, 10'000};
    for (size_t k = 0; k < std::size(wake_lateness); k++) {
        SCOPED_TRACE("frame " + std::to_string(k + 1));
        sim.wake_late = wake_lateness[k];
        const int64_t due = START + static_cast<int64_t>(k + 1) * TARGET;
        frame_on_sim_clock(p, 5 * MS);
        EXPECT_EQ(sim.sleeps.back(), due);
        // The one reading after the sleep: STEP after it woke.
        EXPECT_EQ(sim.presents.back(), due + sim.wake_late + STEP);
        EXPECT_EQ(p.last_present_ns, sim.presents.back());
    }
    EXPECT_EQ(sim.sleeps.size(), std::size(wake_lateness));
}

// The sleep ends one spin before the deadline, and the next spin follows how late that sleep
// woke after the instant it asked for: not after the deadline, nor after the drawing ended.
TEST_F(PacingOnSimClock, TheSpinIsMeasuredFromTheInstantTheSleepAskedFor) {
    const int64_t wake_lateness[] = {10'000, 300'000, 450'000, 0, 0, 2 * MS, 20'000};
    int64_t spin = p.spin_ns;
    for (size_t k = 0; k < std::size(wake_lateness); k++) {
        SCOPED_TRACE("frame " + std::to_string(k + 1));
        sim.wake_late = wake_lateness[k];
        const int64_t due = START + static_cast<int64_t>(k + 1) * TARGET;
        const size_t sleeps = sim.sleeps.size();
        frame_on_sim_clock(p, 5 * MS);
        ASSERT_EQ(sim.sleeps.size(), sleeps + 1);
        EXPECT_EQ(sim.sleeps.back(), due - spin);
        // The clock's first reading after the sleep is STEP after it woke.
        spin = platform::next_spin(spin, sim.wake_late + STEP);
        EXPECT_EQ(p.spin_ns, spin);
        // On the deadline, or at the first reading after a wake-up later than that; the
        // schedule keeps to its deadlines either way.
        const int64_t first = std::max(due, sim.sleeps.back() + sim.wake_late + STEP);
        EXPECT_GE(sim.presents.back(), first);
        EXPECT_LT(sim.presents.back(), first + STEP);
    }
}

// What the kernel says of the calling thread: its policy, nice value and slice (0 on kernels
// that keep no slice per thread).
struct Scheduling {
    int policy = -1, nice = 0;
    uint64_t slice_ns = 0;
};

Scheduling scheduling_of_this_thread() {
    platform::SchedAttr attr{};
    Scheduling s;
    if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return s;
    s.policy = static_cast<int>(attr.policy);
    s.nice = attr.nice;
    s.slice_ns = attr.runtime;
    return s;
}

// Each case runs on a thread of its own: a thread's nice value and policy are its own, and a
// raised nice value cannot be lowered again without privileges.
TEST(FramePacing, ShortSlicesKeepTheThreadsNiceValueAndAnyOtherPolicy) {
    const struct {
        const char* what;
        int policy;
        int nice;
    } cases[] = {
        {"the default policy, niced", SCHED_OTHER, 5},
        {"a batch thread", SCHED_BATCH, 0},
    };
    for (const auto& c : cases) {
        Scheduling before, after;
        std::thread([&] {
            const sched_param param{};
            ASSERT_EQ(sched_setscheduler(0, c.policy, &param), 0);
            ASSERT_EQ(setpriority(PRIO_PROCESS, 0, c.nice), 0);
            before = scheduling_of_this_thread();
            platform::ask_for_short_slices();
            after = scheduling_of_this_thread();
        }).join();
        SCOPED_TRACE(c.what);
        EXPECT_EQ(after.policy, c.policy);
        EXPECT_EQ(after.nice, c.nice);
        if (c.policy == SCHED_OTHER && before.slice_ns != 0) {
            EXPECT_EQ(after.slice_ns, static_cast<uint64_t>(platform::SCHED_SLICE_NS));
        } else {
            EXPECT_EQ(after.slice_ns, before.slice_ns); // left as it was
        }
    }
}

} // namespace
