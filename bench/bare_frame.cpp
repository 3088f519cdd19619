// The bare SDL baseline frame; the only SDL drawing code outside platform/.
#include "bare_frame.h"

#include <SDL.h>
#include <SDL_image.h>

#include <cstdio>
#include <cstdlib>

namespace bench {

// Window, renderer and atlas live as long as the BareFrame, while the two arrays are scratch space
// that frame() reuses from call to call. The header only forward-declares this type, so code
// including it needs no SDL headers.
struct BareFrame::Sdl {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* atlas = nullptr;
    float atlas_w = 1, atlas_h = 1;
    std::vector<SDL_Vertex> vertices;
    std::vector<int> indices;
};

// Exits with status 2 and never returns, so the constructor can use each handle right after its
// check.
[[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "bare SDL frame: %s: %s\n", what, SDL_GetError());
    std::exit(2);
}

BareFrame::BareFrame(int width, int height, const char* atlas_path) : sdl_(new Sdl) {
    // SDL counts subsystem initialisations, so this one and the destructor's quit pair up without
    // shutting down video that other code in the process has started.
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) fail("SDL_InitSubSystem");
    sdl_->window = SDL_CreateWindow("bare", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width,
                                    height, SDL_WINDOW_SHOWN);
    if (sdl_->window == nullptr) fail("SDL_CreateWindow");
    // The renderer SDL_RENDER_DRIVER names, as for the game's window.
    sdl_->renderer = SDL_CreateRenderer(sdl_->window, -1, 0);
    if (sdl_->renderer == nullptr) fail("SDL_CreateRenderer");

    SDL_Surface* loaded = IMG_Load(atlas_path);
    if (loaded == nullptr) fail("IMG_Load");
    SDL_Surface* rgba = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_RGBA32, 0);
    SDL_FreeSurface(loaded);
    if (rgba == nullptr) fail("SDL_ConvertSurfaceFormat");
    sdl_->atlas = SDL_CreateTextureFromSurface(sdl_->renderer, rgba);
    // The size must be read before the surface is freed; frame() divides by it to get texture
    // coordinates.
    sdl_->atlas_w = static_cast<float>(rgba->w);
    sdl_->atlas_h = static_cast<float>(rgba->h);
    SDL_FreeSurface(rgba);
    if (sdl_->atlas == nullptr) fail("SDL_CreateTextureFromSurface");
    SDL_SetTextureBlendMode(sdl_->atlas, SDL_BLENDMODE_BLEND);
    SDL_SetTextureScaleMode(sdl_->atlas, SDL_ScaleModeNearest);
}

BareFrame::~BareFrame() {
    // A renderer takes its textures with it when destroyed, so the atlas has to go first.
    SDL_DestroyTexture(sdl_->atlas);
    SDL_DestroyRenderer(sdl_->renderer);
    SDL_DestroyWindow(sdl_->window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

void BareFrame::frame(const std::vector<BareTile>& tiles, const Camera2D& camera) {
    constexpr float CELL = 16;
    Sdl& s = *sdl_;
    // The arrays only grow. Indices depend on the quad's number alone (quad 2 gives 8, 9, 10, 8,
    // 10, 11), so they stay valid for any smaller frame and need no rewriting.
    if (s.vertices.size() < tiles.size() * 4) {
        s.vertices.resize(tiles.size() * 4);
        s.indices.resize(tiles.size() * 6);
        for (size_t q = 0; q < tiles.size(); q++) {
            const int base = static_cast<int>(q * 4);
            const int corners[6] = {0, 1, 2, 0, 2, 3};
            for (size_t i = 0; i < 6; i++)
                s.indices[q * 6 + i] = base + corners[i];
        }
    }
    for (size_t q = 0; q < tiles.size(); q++) {
        const BareTile& t = tiles[q];
        // With target 100, offset 640 and zoom 3, a tile at x = 116 starts at 688 and ends at 736.
        const float x0 = (t.x - camera.target.x) * camera.zoom + camera.offset.x;
        const float y0 = (t.y - camera.target.y) * camera.zoom + camera.offset.y;
        const float x1 = x0 + CELL * camera.zoom, y1 = y0 + CELL * camera.zoom;
        // Cell 2 of an atlas 64 pixels wide spans u from 0.5 to 0.75.
        const float u0 = t.atlas_x * CELL / s.atlas_w, u1 = (t.atlas_x + 1) * CELL / s.atlas_w;
        const float v0 = t.atlas_y * CELL / s.atlas_h, v1 = (t.atlas_y + 1) * CELL / s.atlas_h;
        const SDL_Color c = {t.tint.r, t.tint.g, t.tint.b, t.tint.a};
        SDL_Vertex* v = &s.vertices[q * 4];
        v[0] = {{x0, y0}, c, {u0, v0}};
        v[1] = {{x1, y0}, c, {u1, v0}};
        v[2] = {{x1, y1}, c, {u1, v1}};
        v[3] = {{x0, y1}, c, {u0, v1}};
    }

    SDL_SetRenderDrawColor(s.renderer, 0, 0, 0, 255);
    SDL_RenderClear(s.renderer);
    // Counts come from tiles, not the array sizes, so quads left over from a larger frame are not
    // drawn.
    SDL_RenderGeometry(s.renderer, s.atlas, s.vertices.data(), static_cast<int>(tiles.size() * 4),
                       s.indices.data(), static_cast<int>(tiles.size() * 6));
    SDL_RenderPresent(s.renderer);
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
    }
}

} // namespace bench
