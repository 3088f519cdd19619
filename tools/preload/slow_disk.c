// A slow disk for tests and benchmarks, loaded with LD_PRELOAD into any program:
//
//   TESSAN_SLOW_FSYNC_MS=N   every fsync and fdatasync takes N milliseconds longer
//   TESSAN_FSYNC_HOLD=PATH   every fsync and fdatasync waits while PATH exists, so a test can
//                            hold a save in the middle of its write and let it go
//
// Only the flush is slowed: that is where an ordinary hard disk, an SD card or a busy SSD makes
// a save wait, and the one call that decides whether a file is durable.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "next_function.h"

typedef int (*sync_fn)(int);

static void sleep_ns(long long ns) {
    struct timespec left = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Read on every call, so a test may change the variables while it runs.
static void slow_down(void) {
    const int saved = errno;
    const char* hold = getenv("TESSAN_FSYNC_HOLD");
    if (hold != NULL && hold[0] != '\0') {
        while (access(hold, F_OK) == 0)
            sleep_ns(1000000);
    }
    const char* ms = getenv("TESSAN_SLOW_FSYNC_MS");
    if (ms != NULL) {
        const long long n = atoll(ms);
        if (n > 0) sleep_ns(n * 1000000);
    }
    errno = saved;
}

int fsync(int fd) {
    static sync_fn real;
    if (real == NULL) SET_NEXT_FUNCTION(real, "fsync");
    slow_down();
    return real(fd);
}

int fdatasync(int fd) {
    static sync_fn real;
    if (real == NULL) SET_NEXT_FUNCTION(real, "fdatasync");
    slow_down();
    return real(fd);
}
