#include "frame_pacing.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

namespace {

constexpr int64_t NS_PER_S = 1'000'000'000;

constexpr int64_t SPIN_MARGIN_NS = 50'000;
constexpr int64_t SPIN_DECAY = 32; // frames, roughly, for a spin to shrink back

void sleep_until(int64_t t) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t / NS_PER_S);
    ts.tv_nsec = static_cast<long>(t % NS_PER_S);
    // A signal cuts the sleep short; the spin after it covers only the last stretch.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

} // namespace

void ask_for_short_slices() {
    ask_for_slice(SCHED_SLICE_NS);
}

void ask_for_slice(int64_t slice_ns) {
#ifdef SYS_sched_setattr
    if (sched_getscheduler(0) != SCHED_OTHER) return;
    SchedAttr attr{};
    attr.size = sizeof attr;
    attr.policy = SCHED_OTHER;
    errno = 0;
    attr.nice = getpriority(PRIO_PROCESS, 0); // this thread's own; the call sets it too
    if (errno != 0) return;
    attr.runtime = static_cast<uint64_t>(slice_ns);
    syscall(SYS_sched_setattr, 0, &attr, 0); // refused: the kernel's slice, as before
#endif
}

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * NS_PER_S + ts.tv_nsec;
}

const Clock SYSTEM_CLOCK = {monotonic_ns, sleep_until};

void start_pacing(FramePacing& p, int64_t now_ns) {
    p.last_present_ns = now_ns;
    p.deadline_ns = 0;
}

int64_t present_time(const FramePacing& p, int64_t target_ns, int64_t now_ns) {
    if (target_ns <= 0 || p.deadline_ns == 0) {
        // Without a schedule the first deadline is one target after the last present.
        if (target_ns <= 0) return now_ns;
        return std::max(now_ns, p.last_present_ns + target_ns);
    }
    return std::max(now_ns, p.deadline_ns);
}

double book_present(FramePacing& p, int64_t target_ns, int64_t presented_ns) {
    const int64_t elapsed = presented_ns - p.last_present_ns;
    p.last_present_ns = presented_ns;
    if (target_ns <= 0) {
        p.deadline_ns = 0;
        return static_cast<double>(elapsed) / NS_PER_S;
    }
    const int64_t due = p.deadline_ns != 0 ? p.deadline_ns : presented_ns - elapsed + target_ns;
    // On time or a little late: the next deadline keeps to the schedule. Really late: it starts
    // again from this present.
    p.deadline_ns = presented_ns - due > LATE_RESET_NS ? presented_ns + target_ns : due + target_ns;
    return static_cast<double>(std::max(elapsed, target_ns)) / NS_PER_S;
}

int64_t next_spin(int64_t spin_ns, int64_t late_ns) {
    const int64_t want = late_ns + SPIN_MARGIN_NS;
    const int64_t spin = want >= spin_ns ? want : spin_ns - (spin_ns - want) / SPIN_DECAY;
    return std::clamp(spin, MIN_SPIN_NS, MAX_SPIN_NS);
}

int64_t wait_until(FramePacing& p, int64_t deadline_ns, const Clock& clock) {
    int64_t now = clock.now();
    if (!p.spins) {
        if (now >= deadline_ns) return now;
        clock.sleep_until(deadline_ns);
        return clock.now();
    }
    if (deadline_ns - now > p.spin_ns) {
        const int64_t wake = deadline_ns - p.spin_ns;
        clock.sleep_until(wake);
        now = clock.now();
        p.spin_ns = next_spin(p.spin_ns, now - wake);
    }
    while (now < deadline_ns)
        now = clock.now();
    return now;
}

double present_when_due(FramePacing& p, int64_t target_ns, const Clock& clock, void (*present)()) {
    const int64_t now = clock.now();
    const int64_t at = present_time(p, target_ns, now);
    const int64_t presented = at > now ? wait_until(p, at, clock) : now;
    present();
    return book_present(p, target_ns, presented);
}

} // namespace platform
