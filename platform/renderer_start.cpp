// Starting one of SDL's renderers, or saying why it did not start; see renderer_start.h for why.
#include "renderer_start.h"

#include <cstdio>

#include "display_errors.h"

namespace platform {

SDL_Renderer* start_renderer(SDL_Window* window, int index, Uint32 flags) {
    start_recording_display_errors();
    SDL_Renderer* r = SDL_CreateRenderer(window, index, flags);
    char why[512] = "";
    if (r == nullptr) std::snprintf(why, sizeof why, "%s", SDL_GetError());
    char refused[256];
    const bool was_refused = stop_recording_display_errors(window, refused, sizeof refused);
    if (r == nullptr) {
        // SDL's reason, the better one, whatever looking up the display for the wait set since.
        SDL_SetError("%s", why);
        return nullptr;
    }
    if (!was_refused) return r;
    // The renderer started on a refused request: its context may be half made, so it goes, with
    // whatever more its end draws.
    start_recording_display_errors();
    SDL_DestroyRenderer(r);
    stop_recording_display_errors(window, nullptr, 0);
    SDL_SetError("%s", refused);
    return nullptr;
}

SDL_Renderer* start_named_renderer(SDL_Window* window, const char* name, Uint32 flags) {
    for (int i = 0; i < SDL_GetNumRenderDrivers(); i++) {
        SDL_RendererInfo info;
        if (SDL_GetRenderDriverInfo(i, &info) == 0 && SDL_strcasecmp(info.name, name) == 0) {
            return start_renderer(window, i, flags);
        }
    }
    SDL_SetError("SDL has no renderer called '%s'", name);
    return nullptr;
}

SDL_Renderer* start_first_renderer(SDL_Window* window, Uint32 flags) {
    char first_failure[512] = "";
    for (int i = 0; i < SDL_GetNumRenderDrivers(); i++) {
        SDL_RendererInfo info;
        if (SDL_GetRenderDriverInfo(i, &info) != 0 || (info.flags & flags) != flags) continue;
        if (SDL_Renderer* r = start_renderer(window, i, flags)) return r;
        if (first_failure[0] == '\0') {
            std::snprintf(first_failure, sizeof first_failure, "%s: %s", info.name, SDL_GetError());
        }
    }
    if (first_failure[0] == '\0') {
        SDL_SetError("SDL has no renderer of the kind asked for");
    } else {
        SDL_SetError("%s", first_failure);
    }
    return nullptr;
}

} // namespace platform
