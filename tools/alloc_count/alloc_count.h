// Counts the heap allocations a thread makes while it counts: every global operator new (replaced
// for the whole program in alloc_count.cpp) and, once install_sdl_counting() has run, every
// SDL_malloc, SDL_calloc and SDL_realloc. Plain malloc calls from other C libraries are not seen,
// nor are other threads' allocations: the chunk writer's saves are its own, not the frame's. The
// one exception is the platform's presenter (the thread named "present"), which presents for the
// frame thread while that waits.
// Shared by the frame benchmark and the frame fence test.
#pragma once

namespace alloc_count {

struct AllocCounts {
    long news; // operator new, any form
    long sdl;  // SDL_malloc, SDL_calloc, SDL_realloc
};

// Before SDL allocates anything, i.e. before InitWindow.
void install_sdl_counting();

// On the calling thread.
void start_counting();
AllocCounts stop_counting(); // what the calling thread allocated since start_counting

} // namespace alloc_count
