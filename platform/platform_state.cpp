// The layer's state (platform_state.h) and its warnings: what every file of the layer uses, kept
// apart from all of them so that none has to call the window's file for it.
#include "platform_state.h"

#include <cstdio>

namespace platform {

Layer layer;
// These outlive a window, as in raylib.
float script_frame_time = 1.0f / 60.0f;
void (*loop_script)(long frames) = nullptr;

void warn(const char* area, const char* what, const char* detail) {
    std::fprintf(stderr, "WARNING: %s: %s: %s\n", area, what, detail);
}

bool renderer_is(SDL_Renderer* renderer, const char* name) {
    SDL_RendererInfo info;
    return SDL_GetRendererInfo(renderer, &info) == 0 && SDL_strcmp(info.name, name) == 0;
}

} // namespace platform
