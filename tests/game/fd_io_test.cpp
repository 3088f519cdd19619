// The one loop of each kind: whole buffers through short and interrupted calls, a copy to the
// end of its input, and the errno of a call that fails.
#include "game/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "temp_dir.h"

using namespace game;

namespace {

std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<uint8_t>(i * 131 + i / 251);
    return bytes;
}

extern "C" void ignore_signal(int) {}

// A handler without SA_RESTART: a blocked read or write returns early, short or with EINTR.
struct InterruptingSignal {
    struct sigaction previous = {};
    InterruptingSignal() {
        struct sigaction action = {};
        action.sa_handler = ignore_signal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &previous);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &previous, nullptr); }
};

} // namespace

struct Transfer {
    int written = -1;  // what write_all returned
    ssize_t read = -1; // what read_full returned
    std::vector<uint8_t> got;
};

// sent through a small pipe from write_all on one thread to read_full on this one, while a third
// keeps interrupting both.
Transfer transfer_interrupted(const std::vector<uint8_t>& sent) {
    Transfer t;
    int p[2];
    if (::pipe(p) != 0) return t;
    ::fcntl(p[1], F_SETPIPE_SZ, 4096); // many short rounds: each side blocks on the other
    t.got.resize(sent.size() + 1);     // one more: the read must stop at the end
    std::thread writer([&] {
        t.written = write_all(p[1], sent.data(), sent.size());
        ::close(p[1]);
    });
    std::atomic<bool> done{false};
    const pthread_t reader = ::pthread_self();
    std::thread interrupter([&] {
        while (!done.load()) {
            ::pthread_kill(writer.native_handle(), SIGUSR1);
            ::pthread_kill(reader, SIGUSR1);
            std::this_thread::yield();
        }
    });
    t.read = read_full(p[0], t.got.data(), t.got.size());
    ::close(p[0]); // a writer still blocked, when the read gave up, fails at once (EPIPE)
    done = true;
    interrupter.join();
    writer.join();
    t.got.resize(t.read > 0 ? static_cast<size_t>(t.read) : 0);
    return t;
}

TEST(FdIo, WholeBuffersCrossAPipeThroughShortAndInterruptedCalls) {
    const InterruptingSignal interrupting;
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    const std::vector<uint8_t> sent = pattern(1 << 20);
    // A few rounds, so both kinds of interruption are all but certain to be met.
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        const Transfer t = transfer_interrupted(sent);
        EXPECT_EQ(t.written, 0);
        ASSERT_EQ(t.read, static_cast<ssize_t>(sent.size()));
        ASSERT_TRUE(t.got == sent);
    }
    std::signal(SIGPIPE, previous);
}

class FdIoFiles : public InTempDir {};

TEST_F(FdIoFiles, CopyReachesTheEndOfItsInputWhateverItsSize) {
    // Around the copy's buffer of 64 KiB: empty, within one, exactly one, several and a bit.
    for (const size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{3 * 65536 + 7}}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> bytes = pattern(size);
        write_bytes("in", bytes);
        const int in = ::open("in", O_RDONLY | O_CLOEXEC);
        const int out = ::open("out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(in, 0);
        ASSERT_GE(out, 0);
        EXPECT_EQ(copy_all(in, out), 0);
        ::close(in);
        ::close(out);
        EXPECT_TRUE(read_bytes("out") == bytes);
    }
}

TEST_F(FdIoFiles, AFailingCallGivesItsErrno) {
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    const uint8_t byte = 1;
    EXPECT_EQ(write_all(p[1], &byte, 1), EPIPE); // the reader went away
    ::close(p[1]);
    std::signal(SIGPIPE, previous);

    uint8_t buffer[8];
    EXPECT_EQ(read_full(p[0], buffer, sizeof buffer), -1); // closed above
    EXPECT_EQ(errno, EBADF);

    write_bytes("in", pattern(10));
    const int in = ::open("in", O_RDONLY | O_CLOEXEC);
    const int out = ::open("in", O_RDONLY | O_CLOEXEC); // not open for writing
    EXPECT_EQ(copy_all(in, out), EBADF);
    ::close(in);
    ::close(out);
}
