/* LD_PRELOAD library for the bad-input test: opening a file whose path ends in
 * $TESSAN_FAIL_OPEN for reading fails with errno $TESSAN_FAIL_ERRNO, as a full descriptor table,
 * a denied permission or a failing disk would make it. Everything else goes to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "next_function.h"

/* Stands in front of the C library's open family and makes chosen opens fail. Each wrapper
   collects the optional mode, asks should_fail about the path and flags, and then either returns
   -1 with errno already set or passes the call to the next definition of the same name. The
   environment is read again on each call, so a change to it takes effect at the next open. */
typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);

static int should_fail(const char* path, int flags) {
    const char* suffix = getenv("TESSAN_FAIL_OPEN");
    const char* code = getenv("TESSAN_FAIL_ERRNO");
    /* Both variables must be set. The flag test looks at O_CREAT alone, so an open that may create
       its file is passed on whatever its path. */
    if (suffix == NULL || code == NULL || path == NULL || (flags & O_CREAT)) return 0;
    const size_t n = strlen(path), m = strlen(suffix);
    /* Compares the tails: for "/data/a.png" (11) and "a.png" (5), the comparison starts at offset
       6 and matches. */
    if (n < m || strcmp(path + n - m, suffix) != 0) return 0;
    errno = atoi(code);
    return 1;
}

static mode_t mode_of(int flags, va_list args) {
    /* Reading an argument the caller did not pass is undefined, so with none of these bits set the
       list is left alone and the mode is 0. */
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

#define FORWARD_OPEN(name)                                                                         \
    int name(const char* path, int flags, ...) {                                                   \
        va_list args;                                                                              \
        va_start(args, flags);                                                                     \
        const mode_t mode = mode_of(flags, args);                                                  \
        va_end(args);                                                                              \
        if (should_fail(path, flags)) return -1;                                                   \
        open_fn real;                                                                              \
        SET_NEXT_FUNCTION(real, #name);                                                            \
        return real(path, flags, mode);                                                            \
    }

/* Only the path text is matched, never dir: a relative "a.png" does not match the suffix
   "data/a.png", whatever directory dir refers to. */
#define FORWARD_OPENAT(name)                                                                       \
    int name(int dir, const char* path, int flags, ...) {                                          \
        va_list args;                                                                              \
        va_start(args, flags);                                                                     \
        const mode_t mode = mode_of(flags, args);                                                  \
        va_end(args);                                                                              \
        if (should_fail(path, flags)) return -1;                                                   \
        openat_fn real;                                                                            \
        SET_NEXT_FUNCTION(real, #name);                                                            \
        return real(dir, path, flags, mode);                                                       \
    }

/* The 64 names are symbols of their own, so each needs its own wrapper to be caught. */
FORWARD_OPEN(open)
FORWARD_OPEN(open64)
FORWARD_OPENAT(openat)
FORWARD_OPENAT(openat64)
