// Logs when each frame is presented, loaded with LD_PRELOAD into the game:
//
//   TESSAN_PRESENT_LOG=PATH       appends one line per presented frame to PATH: the monotonic
//                                 clock in nanoseconds just after the present returned, then the
//                                 keys down, as the frame's update read them: SDL scancodes in a
//                                 program on SDL, raylib's key codes in one on raylib's own GLFW
//   TESSAN_PRESENT_CALL_LOG=PATH  the time alone, taken just before the present was called: what
//                                 the program controls, without the display server's part
//
// On SDL it wraps the SDL calls that put a frame on the screen; on raylib, the GL driver's put of
// the finished frame into the window (see "A program on raylib" below). The game and its platform
// layer carry no timing code for it. tools/frame_gaps.sh reads the log.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

// ---- A program on raylib ---------------------------------------------------------------------
// A static libraylib calls its GLFW inside the program, and GLFW looks glXSwapBuffers up in the
// GL library it opened itself, so no preload sees the swap. A GL driver that draws on the CPU
// (Mesa's llvmpipe, as under Xvfb) puts each finished frame into the window with XShmPutImage,
// once per swap; that call is wrapped instead. raylib's own functions are not exported, so they
// are found in the program's symbol table (a stripped program logs no such frames).

typedef bool (*ready_fn)(void);
typedef bool (*key_down_fn)(int);
static struct {
    ready_fn window_ready; // both set only in a program on raylib, not on SDL
    key_down_fn key_down;
} raylib;
static pthread_once_t raylib_looked_up = PTHREAD_ONCE_INIT;

enum { RAYLIB_KEYS = 512 }; // raylib 5.0's MAX_KEYBOARD_KEYS

static int find_main_program(struct dl_phdr_info* info, size_t size, void* bias) {
    (void)size;
    *(ElfW(Addr)*)bias = info->dlpi_addr;
    return 1; // the first object listed is the program itself
}

// The address of the global function `name` in the program's own symbol table, or NULL. (The
// ELF64_ST_ macros read a symbol's type and binding the same way in both ELF classes.)
static void* program_function(const unsigned char* image, size_t size, ElfW(Addr) bias,
                              const char* name) {
    const ElfW(Ehdr)* eh = (const ElfW(Ehdr)*)image;
    if (size < sizeof *eh || memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 ||
        eh->e_shentsize != sizeof(ElfW(Shdr)) ||
        eh->e_shoff + eh->e_shnum * sizeof(ElfW(Shdr)) > size)
        return NULL;
    const ElfW(Shdr)* sections = (const ElfW(Shdr)*)(image + eh->e_shoff);
    for (unsigned i = 0; i < eh->e_shnum; i++) {
        const ElfW(Shdr)* symtab = &sections[i];
        if (symtab->sh_type != SHT_SYMTAB || symtab->sh_link >= eh->e_shnum) continue;
        const ElfW(Shdr)* strtab = &sections[symtab->sh_link];
        if (symtab->sh_offset + symtab->sh_size > size ||
            strtab->sh_offset + strtab->sh_size > size)
            return NULL;
        const ElfW(Sym)* syms = (const ElfW(Sym)*)(image + symtab->sh_offset);
        const char* names = (const char*)(image + strtab->sh_offset);
        for (size_t k = 0; k < symtab->sh_size / sizeof *syms; k++) {
            const ElfW(Sym)* sym = &syms[k];
            if (ELF64_ST_TYPE(sym->st_info) != STT_FUNC || sym->st_shndx == SHN_UNDEF ||
                ELF64_ST_BIND(sym->st_info) != STB_GLOBAL || sym->st_name >= strtab->sh_size)
                continue;
            if (strcmp(names + sym->st_name, name) == 0) return (void*)(bias + sym->st_value);
        }
    }
    return NULL;
}

// Sets raylib's functions when the program has raylib's API and no SDL.
static void look_up_raylib(void) {
    if (dlsym(RTLD_DEFAULT, "SDL_Init") != NULL) return; // SDL's presents are logged as such
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    void* image = fstat(fd, &st) == 0 && st.st_size > 0
                      ? mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0)
                      : MAP_FAILED;
    close(fd);
    if (image == MAP_FAILED) return;
    ElfW(Addr) bias = 0;
    dl_iterate_phdr(find_main_program, &bias);
    void* ready = program_function(image, (size_t)st.st_size, bias, "IsWindowReady");
    void* down = program_function(image, (size_t)st.st_size, bias, "IsKeyDown");
    munmap(image, (size_t)st.st_size);
    if (ready == NULL || down == NULL) return;
    memcpy(&raylib.window_ready, &ready, sizeof ready);
    memcpy(&raylib.key_down, &down, sizeof down);
}

// raylib reads input once a frame, at the end of EndDrawing, after the swap: at the swap its key
// state is what the frame's update read.
static int raylib_keys_down(char* out, size_t size) {
    int used = 0, listed = 0;
    for (int key = 1; key < RAYLIB_KEYS && listed < 8; key++) {
        if (!raylib.key_down(key)) continue;
        const int w = snprintf(out + used, size - (size_t)used, " %d", key);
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
    if (log->with_keys)
        n += raylib.key_down != NULL ? raylib_keys_down(line + n, sizeof line - (size_t)n - 1)
                                     : keys_down(line + n, sizeof line - (size_t)n - 1);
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

typedef int (*put_image_fn)(void*, unsigned long, void*, void*, int, int, int, int, unsigned,
                            unsigned, int);

// Xlib's XShmPutImage, declared by hand as above. Only a program on raylib logs it, and only
// once its window is ready: GLFW's first put, while the window is being made, is no frame.
int XShmPutImage(void* display, unsigned long drawable, void* gc, void* image, int src_x, int src_y,
                 int dst_x, int dst_y, unsigned width, unsigned height, int send_event) {
    static put_image_fn real;
    if (real == NULL) SET_NEXT_FUNCTION(real, "XShmPutImage");
    pthread_once(&raylib_looked_up, look_up_raylib);
    const int frame = raylib.window_ready != NULL && raylib.window_ready();
    if (frame) log_time(&called);
    const int status =
        real(display, drawable, gc, image, src_x, src_y, dst_x, dst_y, width, height, send_event);
    if (frame) log_time(&presented);
    return status;
}
