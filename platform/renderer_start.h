// Starting one of SDL's renderers, or saying why it did not start.
//
// On X11, SDL's OpenGL renderers send GLX requests that the X server may refuse, as one without
// indirect GLX does under LIBGL_ALWAYS_INDIRECT. SDL catches the refusal of some of them; any
// other would reach Xlib's default handler, which ends the process before the game could fall
// back. So each start records the server's errors (display_errors.h), and one that drew any has
// failed like one SDL gave up on: no renderer, and SDL's error says why.
#pragma once

#include <SDL.h>

namespace platform {

// SDL's renderer number `index` on `window`, or null with SDL's error set.
SDL_Renderer* start_renderer(SDL_Window* window, int index, Uint32 flags);

// SDL's renderer called `name` (in any case), or null with SDL's error set.
SDL_Renderer* start_named_renderer(SDL_Window* window, const char* name, Uint32 flags);

// The first of SDL's renderers with every one of `flags` that starts, in SDL's order, as
// SDL_CreateRenderer(window, -1, flags) picks it; or null, SDL's error naming the first that
// failed and why ("opengl: ...").
SDL_Renderer* start_first_renderer(SDL_Window* window, Uint32 flags);

} // namespace platform
