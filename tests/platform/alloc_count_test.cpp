// The allocation counter takes the platform's presenter (the thread named "present") for the frame
// thread while that waits for it: what a present allocates in a counted frame is the frame's, and
// another thread's allocation is its own. The real presenter runs a stand-in for the present that
// allocates, as one that allocated would.
//
// A program of its own: counting allocations replaces operator new for the whole program.
#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <thread>

#include "alloc_count.h"
#include "platform/presenter.h"

namespace {

int* volatile kept = nullptr; // so the compiler keeps each allocation

// One operator new and one SDL_malloc.
void allocate_both_ways() {
    kept = new int(1);
    delete kept;
    SDL_free(SDL_malloc(16));
}

double allocating_present() {
    allocate_both_ways();
    return 0;
}

TEST(AllocCount, CountsThePresentersAllocationsInACountedFrameAndNoOtherThreads) {
    alloc_count::install_sdl_counting();
    platform::Presenter presenter;
    ASSERT_TRUE(platform::start_presenter(presenter, allocating_present));
    // Another thread, started before the count (starting it allocates), allocates during it.
    std::atomic<int> step{0};
    std::thread other([&step] {
        step.wait(0);
        allocate_both_ways();
        step = 2;
        step.notify_all();
    });
    platform::present_on_presenter_thread(presenter); // before the count

    alloc_count::start_counting();
    platform::present_on_presenter_thread(presenter);
    platform::present_on_presenter_thread(presenter);
    step = 1;
    step.notify_all();
    for (int s = step.load(); s != 2; s = step.load())
        step.wait(s);
    const alloc_count::AllocCounts n = alloc_count::stop_counting();

    other.join();
    platform::stop_presenter(presenter);
    EXPECT_EQ(n.news, 2) << "operator new in two counted presents";
    EXPECT_EQ(n.sdl, 2) << "SDL_malloc in two counted presents";
}

} // namespace
