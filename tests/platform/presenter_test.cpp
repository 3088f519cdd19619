// The software renderer's presenter: the frame's wait and present run on a thread of its own while
// the calling thread waits, so what either wrote is the other's to read, and stopping ends it.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "platform/frame_pacing.h"
#include "platform/presenter.h"

namespace {

// What the job saw: plain variables, which ThreadSanitizer checks for ordering.
int frame = 0; // written by the caller before each present
int seen = 0;  // the frame the job ran for
int runs = 0;  // written by the job
std::thread::id job_thread;
char job_thread_name[16] = "";
uint64_t job_slice_ns = 0; // 0 where the kernel keeps no slice per thread
long job_timer_slack_ns = 0;

double job() {
    seen = frame;
    runs++;
    job_thread = std::this_thread::get_id();
    pthread_getname_np(pthread_self(), job_thread_name, sizeof job_thread_name);
    platform::SchedAttr attr{};
    if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) == 0) job_slice_ns = attr.runtime;
    job_timer_slack_ns = prctl(PR_GET_TIMERSLACK);
    return frame / 60.0;
}

TEST(Presenter, RunsEachFrameOnItsThreadWhileTheCallerWaits) {
    platform::Presenter p;
    ASSERT_TRUE(platform::start_presenter(p, job));
    for (frame = 1; frame <= 3; frame++) {
        EXPECT_DOUBLE_EQ(platform::present_on_presenter_thread(p), frame / 60.0);
        EXPECT_EQ(seen, frame);
        EXPECT_EQ(runs, frame);
    }
    EXPECT_NE(job_thread, std::this_thread::get_id());
    EXPECT_STREQ(job_thread_name, "present");
    if (job_slice_ns != 0) {
        EXPECT_EQ(job_slice_ns, uint64_t{platform::PRESENT_SLICE_NS});
    }
    EXPECT_EQ(job_timer_slack_ns, 1);
    platform::stop_presenter(p);
    EXPECT_FALSE(p.thread.joinable());
    EXPECT_EQ(runs, 3); // stopping runs no job
}

TEST(Presenter, StopsWithoutHavingPresented) {
    runs = 0;
    platform::Presenter p;
    ASSERT_TRUE(platform::start_presenter(p, job));
    platform::stop_presenter(p);
    EXPECT_FALSE(p.thread.joinable());
    EXPECT_EQ(runs, 0);
    platform::stop_presenter(p); // a second stop does nothing
}

} // namespace
