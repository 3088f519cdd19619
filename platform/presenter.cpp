// The software renderer's wait and present on a thread of their own (presenter.h).
#include "presenter.h"

#include <pthread.h>

#include <system_error>

#include "frame_pacing.h"

namespace platform {

namespace {

void run_presenter(Presenter& p) {
    pthread_setname_np(pthread_self(), "present");
    // A frame's turn here is a sleep, a short spin and a call into SDL: the shortest slice lets the
    // thread take a busy core at once both when its sleep ends and when the X server answers.
    ask_for_slice(SHORTEST_SLICE_NS);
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

double present_through(Presenter& p) {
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
