// The software renderer's wait and present on a thread of their own (presenter.h).
#include "presenter.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <system_error>

#include "frame_pacing.h"

namespace platform {

namespace {

void run_presenter(Presenter& p) {
    pthread_setname_np(pthread_self(), "present");
    // Each burst of work before the present counts against the thread when the X server answers:
    // one that has used its share waits for a busy core's task to end its slice. So the wait for
    // the deadline is a sleep alone, which only a slack of a nanosecond ends on time.
    ask_for_slice(PRESENT_SLICE_NS);
    prctl(PR_SET_TIMERSLACK, 1UL);
    std::unique_lock<std::mutex> lock(p.mutex);
    for (;;) {
        p.changed.wait(lock, [&p] { return p.state != Presenter::State::idle; });
        if (p.state == Presenter::State::stopping) return;
        // The frame thread waits for the state meanwhile, so the job has SDL to itself.
        lock.unlock();
        const double seconds = p.job();
        lock.lock();
        p.seconds = seconds;
        p.state = Presenter::State::idle;
        p.changed.notify_all();
    }
}

} // namespace

bool start_presenter(Presenter& p, double (*job)()) {
    p.job = job;
    try {
        p.thread = std::thread(run_presenter, std::ref(p));
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

double present_on_presenter_thread(Presenter& p) {
    std::unique_lock<std::mutex> lock(p.mutex);
    p.state = Presenter::State::asked;
    p.changed.notify_all();
    p.changed.wait(lock, [&p] { return p.state == Presenter::State::idle; });
    return p.seconds;
}

void stop_presenter(Presenter& p) {
    if (!p.thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.state = Presenter::State::stopping;
        p.changed.notify_all();
    }
    p.thread.join();
}

} // namespace platform
