// The software renderer's wait and present on a thread of their own, while the frame thread waits
// for them.
//
// SDL's software renderer shows a frame by handing it to the X server and waiting for the server's
// answer. On a machine whose every core is busy, a thread that blocks for that answer straight
// after a burst of its own work wakes behind the core's running task: the kernel (EEVDF) lets
// that task finish its slice first, up to 4 ms, and the present returns that late. A thread that
// does nothing but sleep until the deadline and present has used next to nothing of its share
// when the answer comes, and takes the core at once. The frame thread hands it the frame and
// waits until the present has returned, so SDL is never called from two threads at once.
//
// OpenGL's context belongs to the frame thread, so SDL's OpenGL renderer presents there.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace platform {

// The presenter's slice: longer than its turn of a frame (about 0.1 ms: the wake-up, the call
// into SDL and the X request), so that the X server's waking does not take its core mid-turn.
constexpr int64_t PRESENT_SLICE_NS = 200'000;

struct Presenter {
    double (*job)() = nullptr; // waits for the frame's deadline and presents: its duration
    std::thread thread;

    std::mutex mutex; // guards what follows
    std::condition_variable changed;
    enum class State { idle, asked, stopping } state = State::idle;
    double seconds = 0; // what the job returned, once the state is back to idle
};

// Starts `p`'s thread, named "present", for `job`, with PRESENT_SLICE_NS and the finest timer
// slack, so that its sleeps end on time without a spin; false when no thread could be started,
// and the frame thread then runs the job itself.
bool start_presenter(Presenter& p, double (*job)());

// Hands the frame to `p`'s thread, which runs the job, and waits for it: returns what the job
// returned.
double present_on_presenter_thread(Presenter& p);

// Stops and joins the thread.
void stop_presenter(Presenter& p);

} // namespace platform
