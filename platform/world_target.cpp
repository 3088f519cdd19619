// Drawing a 2D pass at world resolution into a render target and scaling it up once.
//
// When a 2D camera maps world pixels onto whole screen pixels, the world is drawn at its own
// resolution into the target and scaled up once: the same pixels for a zoom-squared share of the
// rasteriser's work. On an OpenGL that rasterises on the CPU the scale-up goes through memory
// instead of a textured copy (memory_scale_up.h). Tests and the frame benchmark turn all of that
// off to compare (test_set_plain_draw, plain_draw.cpp): every quad then goes straight to the
// window.
//
// With a whole zoom z, no rotation and K = offset - z * target whole, world pixel (x, y) covers
// exactly the screen pixels [z x + K, z x + K + z). Drawn one texel per world pixel into a target
// and scaled up by z with nearest sampling, each screen pixel then takes the colour its world
// pixel got from the same blends in the same order: the plain path's pixels, filled and blended
// once per world pixel instead of z * z times. The target is ceil(window / z) + 1 world pixels
// wide and high, so it covers the window wherever K falls, and no screen clear is needed.
//
// The identity also needs every quad to start and end on whole world pixels and to sample whole
// texels. A quad that does not (or lands elsewhere after float rounding) ends the target pass:
// what is drawn so far is scaled onto the window, and the rest of the pass takes the plain path.
//
// Where each quad lands in the target (world_target_rect) is worked out in drawing.cpp, on the
// per-quad path.
//
// Sections: the target | passes
#include <algorithm>
#include <cmath>

#include "platform_state.h"

namespace platform {

// ---- The target --------------------------------------------------------------------------------

namespace {

// The target is made again only when the window or the zoom changes its size.
bool ensure_world_target(int w, int h) {
    if (w == layer.world_target_w && h == layer.world_target_h)
        return layer.world_target != nullptr;
    if (layer.world_target != nullptr) SDL_DestroyTexture(layer.world_target);
    layer.world_target_w = w;
    layer.world_target_h = h;
    // The window's own format, so blends into the target round exactly as blends into the window.
    Uint32 format = SDL_GetWindowPixelFormat(layer.window);
    if (format == SDL_PIXELFORMAT_UNKNOWN) format = SDL_PIXELFORMAT_ARGB8888;
    layer.world_target = SDL_CreateTexture(layer.renderer, format, SDL_TEXTUREACCESS_TARGET, w, h);
    if (layer.world_target == nullptr) return false;
    SDL_SetTextureBlendMode(layer.world_target, SDL_BLENDMODE_NONE);
    SDL_SetTextureScaleMode(layer.world_target, SDL_ScaleModeNearest);
    return true;
}

} // namespace

// ---- Passes ------------------------------------------------------------------------------------

// Starts a target pass for this camera when it maps world pixels onto whole screen pixels and the
// window holds nothing but the pending clear.
bool begin_world_target(const Camera2D& c) {
    if (layer.plain_draw || !layer.clear_pending || c.rotation != 0) return false;
    // At zoom 1 the copy would cost what it saves.
    if (!is_whole(c.zoom) || c.zoom < 2 || c.zoom > 64) return false;
    const double z = c.zoom;
    const double kx = static_cast<double>(c.offset.x) - z * static_cast<double>(c.target.x);
    const double ky = static_cast<double>(c.offset.y) - z * static_cast<double>(c.target.y);
    if (!is_whole(kx) || !is_whole(ky)) return false;
    // Whatever the window is drawn at, should a resize reach the renderer before its event.
    int out_w = 0, out_h = 0;
    if (SDL_GetRendererOutputSize(layer.renderer, &out_w, &out_h) != 0) return false;
    const int w = std::max(layer.width, out_w), h = std::max(layer.height, out_h);
    const int zoom = static_cast<int>(c.zoom);
    if (!ensure_world_target((w + zoom - 1) / zoom + 1, (h + zoom - 1) / zoom + 1)) return false;
    if (SDL_SetRenderTarget(layer.renderer, layer.world_target) != 0) return false;
    // The world pixel whose screen pixels start at or just left of (above) the window's edge.
    const double x0 = std::floor(-kx / z), y0 = std::floor(-ky / z);
    layer.world_zoom = zoom;
    layer.world_x0 = static_cast<float>(x0);
    layer.world_y0 = static_cast<float>(y0);
    layer.world_screen_x0 = static_cast<int>(x0 * z + kx);
    layer.world_screen_y0 = static_cast<int>(y0 * z + ky);
    apply_pending_clear();
    layer.to_world_target = true;
    return true;
}

// Scales the target pass onto the window, which it covers whole: through memory on a GL that
// rasterises on the CPU (see memory_scale_up.h), by the renderer otherwise.
void end_world_target() {
    if (!layer.to_world_target) return;
    flush_batch();
    layer.to_world_target = false;
    layer.upscaled_passes++;
    const platform::ScaleUp up = {layer.world_target_w, layer.world_target_h, layer.world_zoom,
                                  layer.world_screen_x0, layer.world_screen_y0};
    if (platform::scale_up_through_memory(layer.memory_scale_up, layer.renderer, up)) {
        layer.memory_scale_ups++;
        return;
    }
    SDL_SetRenderTarget(layer.renderer, nullptr);
    const SDL_Rect src = {0, 0, layer.world_target_w, layer.world_target_h};
    const SDL_Rect dst = {layer.world_screen_x0, layer.world_screen_y0,
                          layer.world_target_w * layer.world_zoom,
                          layer.world_target_h * layer.world_zoom};
    SDL_RenderCopy(layer.renderer, layer.world_target, &src, &dst);
}

} // namespace platform
