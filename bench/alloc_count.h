// Counts heap allocations made while counting is on: every global operator new of the process
// (replaced in alloc_count.cpp) and, once install_sdl_counting() has run, every SDL_malloc,
// SDL_calloc and SDL_realloc. Plain malloc calls from other C libraries are not seen.
#pragma once

namespace bench {

struct AllocCounts {
    long news; // operator new, any form
    long sdl;  // SDL_malloc, SDL_calloc, SDL_realloc
};

// Before SDL allocates anything, i.e. before InitWindow.
void install_sdl_counting();

void start_counting();
AllocCounts stop_counting(); // what was counted since start_counting

} // namespace bench
