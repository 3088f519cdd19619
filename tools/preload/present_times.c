// Logs when each frame is presented, loaded with LD_PRELOAD into the game:
//
//   TESSAN_PRESENT_LOG=PATH       appends one line per presented frame to PATH: the monotonic
//                                 clock in nanoseconds just after the present returned, then the
//                                 SDL scancodes of the keys down, as the frame's update read them
//   TESSAN_PRESENT_CALL_LOG=PATH  the time alone, taken just before the present was called: what
//                                 the program controls, without the display server's part
//
// It wraps the SDL calls that put a frame on the screen, so the game and its platform layer
// carry no timing code for it. tools/frame_gaps.sh reads the log.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "next_function.h"

struct log {
    const char* variable;
    int fd;        // -2: not opened yet, -1: no log wanted or it cannot be opened
    int with_keys; // whether each line also lists the keys down
};
static struct log presented = {"TESSAN_PRESENT_LOG", -2, 1};
static struct log called = {"TESSAN_PRESENT_CALL_LOG", -2, 0};

typedef const unsigned char* (*keyboard_state_fn)(int*);

// The input of a frame is read before it is drawn, and nothing reads events in between, so SDL's
// keyboard state at the present is what the frame's update saw. At most 8 keys are listed.
static int keys_down(char* out, size_t size) {
    static keyboard_state_fn state;
    static int looked_up;
    if (!looked_up) {
        void* p = dlsym(RTLD_DEFAULT, "SDL_GetKeyboardState");
        if (p != NULL) memcpy(&state, &p, sizeof state);
        looked_up = 1;
    }
    if (state == NULL) return 0;
    int n = 0, listed = 0, used = 0;
    const unsigned char* down = state(&n);
    for (int sc = 0; sc < n && listed < 8; sc++) {
        if (!down[sc]) continue;
        const int w = snprintf(out + used, size - (size_t)used, " %d", sc);
        if (w < 0 || (size_t)(used + w) >= size) break;
        used += w;
        listed++;
    }
    return used;
}

static void log_time(struct log* log) {
    if (log->fd == -2) {
        const char* path = getenv(log->variable);
        log->fd = path != NULL && path[0] != '\0'
                      ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)
                      : -1;
    }
    if (log->fd < 0) return;
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    char line[96];
    int n = snprintf(line, sizeof line, "%lld",
                     (long long)t.tv_sec * 1000000000LL + (long long)t.tv_nsec);
    if (n < 0) return;
    if (log->with_keys) n += keys_down(line + n, sizeof line - (size_t)n - 1);
    line[n++] = '\n';
    if (write(log->fd, line, (size_t)n) < 0) {
        // A lost line shows as a longer gap, never as a shorter one.
    }
}

typedef void (*present_fn)(void*);

// Declared by hand: SDL's headers are not needed for one pointer argument.
void SDL_RenderPresent(void* renderer) {
    static present_fn real;
    if (real == NULL) SET_NEXT_FUNCTION(real, "SDL_RenderPresent");
    log_time(&called);
    real(renderer);
    log_time(&presented);
}

// SDL's software renderer: the platform puts the window's surface on screen itself.
typedef int (*update_rects_fn)(void*, const void*, int);

int SDL_UpdateWindowSurfaceRects(void* window, const void* rects, int numrects) {
    static update_rects_fn real;
    if (real == NULL) SET_NEXT_FUNCTION(real, "SDL_UpdateWindowSurfaceRects");
    log_time(&called);
    const int result = real(window, rects, numrects);
    log_time(&presented);
    return result;
}

void SDL_GL_SwapWindow(void* window) {
    static present_fn real;
    if (real == NULL) SET_NEXT_FUNCTION(real, "SDL_GL_SwapWindow");
    log_time(&called);
    real(window);
    log_time(&presented);
}
