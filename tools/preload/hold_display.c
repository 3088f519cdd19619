/* LD_PRELOAD library for the probe tests: a process forked from the one this library was loaded
 * into never gets through to the X server, as under a display or driver that stopped answering.
 * Its connect() to the display's socket blocks for good, after writing its process id to the file
 * $TESSAN_HOLD_DISPLAY_LOG (when set), so a test waits for the hold rather than for a time. The
 * process that loaded the library, and any program it runs, connects as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "next_function.h"

/* glibc declares connect's address as a transparent union of the sockaddr kinds. */
typedef int (*connect_fn)(int, __CONST_SOCKADDR_ARG, socklen_t);

static pid_t loaded_in;

__attribute__((constructor)) static void remember_process(void) {
    loaded_in = getpid();
}

/* A local X server's socket, by path or in the abstract namespace: .../.X11-unix/XN. */
static int is_display(const struct sockaddr* addr, socklen_t len) {
    static const char X11_SOCKET[] = "/.X11-unix/X";
    const size_t path_at = offsetof(struct sockaddr_un, sun_path);
    if (addr == NULL || len <= path_at || addr->sa_family != AF_UNIX) return 0;
    const char* path = ((const struct sockaddr_un*)addr)->sun_path;
    return memmem(path, len - path_at, X11_SOCKET, sizeof X11_SOCKET - 1) != NULL;
}

static void hold_for_good(void) {
    const char* log = getenv("TESSAN_HOLD_DISPLAY_LOG");
    if (log != NULL) {
        const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dprintf(fd, "%ld\n", (long)getpid());
            close(fd);
        }
    }
    for (;;)
        pause();
}

int connect(int fd, __CONST_SOCKADDR_ARG addr, socklen_t len) {
    if (getpid() != loaded_in && is_display(addr.__sockaddr__, len)) hold_for_good();
    connect_fn real;
    SET_NEXT_FUNCTION(real, "connect");
    return real(fd, addr, len);
}
