// The process-wide operator new replacement and the SDL memory hooks behind alloc_count.h.
#include "alloc_count.h"

#include <sys/prctl.h>

#include <SDL.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Replaces the global operator new and delete and wraps SDL's allocators, so that allocations can
// be counted over a span that one thread opens and closes. Each operator new goes through allocate
// or allocate_aligned and each SDL wrapper through count_sdl, and all of them ask counts() whether
// the calling thread's work belongs to the span. The thread_local flag answers for the thread that
// started counting, the atomic one lets the presenter join in.
thread_local bool counting = false; // on this thread
std::atomic<bool> counting_somewhere{false};
std::atomic<long> news{0};
std::atomic<long> sdl_allocs{0};

// The platform's presenter thread runs a frame's present while the frame thread waits for it, so
// what it allocates is the frame's. It names itself before it allocates anything.
bool presents_for_a_frame() {
    // Kept per thread, so a thread asks for its name once and reuses the answer, even if it is
    // renamed later. PR_GET_NAME writes up to 16 bytes with the terminator, hence the buffer.
    thread_local int presenter = -1; // -1: not asked yet
    if (presenter < 0) {
        char name[16] = "";
        prctl(PR_GET_NAME, name);
        presenter = std::strcmp(name, "present") == 0 ? 1 : 0;
    }
    return presenter == 1;
}

bool counts() {
    // The atomic flag is tested first, so outside a span no thread looks up its name or fixes its
    // cached answer.
    return counting ||
           (counting_somewhere.load(std::memory_order_relaxed) && presents_for_a_frame());
}

void count_new() {
    if (counts()) news.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t size) {
    count_new();
    // malloc(0) may return null, which the throwing forms would report as bad_alloc, so size 0
    // asks for 1 byte.
    return std::malloc(size == 0 ? 1 : size);
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
    count_new();
    void* p = nullptr;
    const auto a = static_cast<std::size_t>(align);
    // posix_memalign refuses alignments below a pointer's size: with 8-byte pointers, 4 is raised
    // to 8. Its blocks go back through free, so the aligned deletes need nothing special.
    if (posix_memalign(&p, a < sizeof(void*) ? sizeof(void*) : a, size == 0 ? 1 : size) != 0) {
        return nullptr;
    }
    return p;
}

SDL_malloc_func sdl_malloc = nullptr;
SDL_calloc_func sdl_calloc = nullptr;
SDL_realloc_func sdl_realloc = nullptr;
SDL_free_func sdl_free = nullptr;

void count_sdl() {
    if (counts()) sdl_allocs.fetch_add(1, std::memory_order_relaxed);
}

void* SDLCALL counted_malloc(size_t size) {
    count_sdl();
    return sdl_malloc(size);
}
void* SDLCALL counted_calloc(size_t n, size_t size) {
    count_sdl();
    return sdl_calloc(n, size);
}
void* SDLCALL counted_realloc(void* p, size_t size) {
    count_sdl();
    return sdl_realloc(p, size);
}

} // namespace

namespace alloc_count {

void install_sdl_counting() {
    // The originals are saved before the wrappers go in, because the wrappers call through them.
    // Call this once: a second call would save the wrappers as the originals, and they would then
    // call themselves without end.
    SDL_GetMemoryFunctions(&sdl_malloc, &sdl_calloc, &sdl_realloc, &sdl_free);
    SDL_SetMemoryFunctions(counted_malloc, counted_calloc, counted_realloc, sdl_free);
}

void start_counting() {
    // Zeroed before the flags go up, so that nothing already counted in the new span is wiped.
    news = 0;
    sdl_allocs = 0;
    counting = true;
    counting_somewhere = true;
}

AllocCounts stop_counting() {
    counting = false;
    counting_somewhere = false;
    return {news.load(), sdl_allocs.load()};
}

} // namespace alloc_count

// ---- Replaced global allocation functions -----------------------------------------------------

void* operator new(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
    if (void* p = allocate_aligned(size, align)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
    if (void* p = allocate_aligned(size, align)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, align);
}

void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
