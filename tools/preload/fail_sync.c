// Flushes that fail, for tests, loaded with LD_PRELOAD into any program:
//
//   TESSAN_FAIL_SYNC=dir|file    which flushes fail: fsync of a directory, or fsync and fdatasync
//                                of anything else
//   TESSAN_FAIL_SYNC_ARM=PATH    only while PATH exists, so a test picks the moment
//   TESSAN_FAIL_SYNC_TIMES=N     only the first N of them (unset or 0: every one)
//   TESSAN_FAIL_SYNC_LOG=PATH    appends "dir ok", "file EIO", ... for every flush, of any kind
//
// A failing flush returns -1 with errno EIO, as a disk that lost the write does. Listed after
// slow_disk in LD_PRELOAD, a held flush is held first and then fails.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "next_function.h"

typedef int (*sync_fn)(int);

static int failed_so_far;

static void log_flush(const char* kind, const char* outcome) {
    const char* path = getenv("TESSAN_FAIL_SYNC_LOG");
    if (path == NULL || path[0] == '\0') return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[32];
    const size_t n = strlen(kind);
    memcpy(line, kind, n);
    line[n] = ' ';
    const size_t m = strlen(outcome);
    memcpy(line + n + 1, outcome, m);
    line[n + 1 + m] = '\n';
    if (write(fd, line, n + m + 2) < 0) {
        // A lost line shows as a missing flush, which the test then reports.
    }
    close(fd);
}

// Whether this flush of a directory (or not) fails.
static int should_fail(int is_dir) {
    const char* which = getenv("TESSAN_FAIL_SYNC");
    if (which == NULL || strcmp(which, is_dir ? "dir" : "file") != 0) return 0;
    const char* arm = getenv("TESSAN_FAIL_SYNC_ARM");
    if (arm != NULL && arm[0] != '\0' && access(arm, F_OK) != 0) return 0;
    const char* times = getenv("TESSAN_FAIL_SYNC_TIMES");
    const int limit = times != NULL ? atoi(times) : 0;
    if (limit > 0 && __atomic_fetch_add(&failed_so_far, 1, __ATOMIC_RELAXED) >= limit) return 0;
    return 1;
}

static int flush(int fd, const char* name, sync_fn* real) {
    const int saved = errno;
    if (*real == NULL) SET_NEXT_FUNCTION(*real, name);
    struct stat st;
    const int is_dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    const char* kind = is_dir ? "dir" : "file";
    if (should_fail(is_dir)) {
        log_flush(kind, "EIO");
        errno = EIO;
        return -1;
    }
    errno = saved;
    const int r = (*real)(fd);
    log_flush(kind, r == 0 ? "ok" : "failed");
    return r;
}

int fsync(int fd) {
    static sync_fn real;
    return flush(fd, "fsync", &real);
}

int fdatasync(int fd) {
    static sync_fn real;
    return flush(fd, "fdatasync", &real);
}
