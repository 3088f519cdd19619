// The one vertex batch every draw call goes through, sent with SDL_RenderGeometry when the
// texture changes, the buffer fills, or the frame is cleared or ends. Quads are added on the
// per-quad path in drawing.cpp.
#include <cstddef>

#include "platform_state.h"

namespace platform {

// Room for a full batch, made once per window; the indices never change.
void allocate_batch() {
    layer.vertices.resize(static_cast<size_t>(BATCH_QUADS) * 4);
    layer.indices.resize(static_cast<size_t>(BATCH_QUADS) * 6);
    for (int q = 0; q < BATCH_QUADS; q++) {
        static constexpr int CORNERS[6] = {0, 1, 2, 0, 2, 3};
        for (int i = 0; i < 6; i++)
            layer.indices[static_cast<size_t>(q * 6 + i)] = q * 4 + CORNERS[i];
    }
}

void flush_batch() {
    if (layer.quads == 0) return;
    SDL_RenderGeometry(layer.renderer, layer.batch_texture, layer.vertices.data(), layer.quads * 4,
                       layer.indices.data(), layer.quads * 6);
    layer.quads = 0;
}

void apply_pending_clear() {
    layer.clear_pending = false;
    SDL_SetRenderDrawColor(layer.renderer, layer.clear_color.r, layer.clear_color.g,
                           layer.clear_color.b, layer.clear_color.a);
    SDL_RenderClear(layer.renderer);
}

} // namespace platform
