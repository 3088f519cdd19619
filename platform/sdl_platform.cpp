// raylib's window, keyboard, clock and 2D drawing on SDL2.
//
// Every draw call becomes a textured quad in one vertex batch, sent with SDL_RenderGeometry when
// the texture changes, the buffer fills, or the frame is cleared or ends. Solid rectangles sample
// a white texel of the font texture, so text and rectangles share a batch.
//
// When a 2D camera maps world pixels onto whole screen pixels, the world is drawn at its own
// resolution into a render target and scaled up once (see "World target"): the same pixels for a
// zoom-squared share of the rasteriser's work. On an OpenGL that rasterises on the CPU the scale-up
// goes through memory instead of a textured copy (memory_scale_up.h). TESSAN_PLAIN_DRAW=1 in the
// environment at InitWindow turns all of that off, so every quad goes straight to the window.
//
// Built twice: as is for the game, and with TESSAN_PLATFORM_SCRIPTED for tests, where keyboard
// and clock come from the hooks in platform_test.h and rendering is headless on the software
// renderer (or the one SDL_RENDER_DRIVER names).
//
// Sections: clock | keyboard and events | batch | world target | placing quads | window setup |
// window and timing | keyboard | drawing | image files | text | test hooks
#include "raylib.h"

#include <SDL.h>
#include <SDL_image.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "font.h"
#include "frame_pacing.h"
#include "memory_scale_up.h"

#ifdef TESSAN_PLATFORM_SCRIPTED
#include "platform_test.h"
constexpr bool SCRIPTED = true;
#else
constexpr bool SCRIPTED = false;
#endif

namespace {

constexpr int MAX_KEYS = 512;        // raylib's key code range
constexpr int BATCH_QUADS = 4096;    // a frame of the game fits in one or two flushes
constexpr double FPS_WINDOW_S = 0.5; // GetFPS averages over windows this long
constexpr int64_t NS_PER_S = 1'000'000'000;
constexpr int PIXELFORMAT_UNCOMPRESSED_R8G8B8A8 = 7;

struct TextureSlot {
    SDL_Texture* texture = nullptr;
    int width = 0;
    int height = 0;
};

struct Layer {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    void (*gl_finish)() = nullptr; // the OpenGL renderer's glFinish, else null
    bool ready = false;
    bool should_close = false;
    bool resized = false;
    int width = 0;
    int height = 0;

    std::array<bool, MAX_KEYS> key_down{};
    std::array<bool, MAX_KEYS> key_pressed{};
    std::array<bool, MAX_KEYS> key_released{};

    int64_t init_ns = 0;
    platform::FramePacing pacing;
    double script_time = 0; // GetTime of the scripted build
    float frame_time = 0;
    int fps = 0;
    bool fps_known = false;
    int fps_frames = 0;
    double fps_elapsed = 0;

    bool in_mode2d = false;
    Camera2D camera{};

    // ClearBackground waits for the next draw: a world pass that covers the window clears its
    // target instead.
    bool clear_pending = false;
    Color clear_color{};

    bool plain_draw = false;             // TESSAN_PLAIN_DRAW: never use the world target
    SDL_Texture* world_target = nullptr; // sized for the window and zoom it was made for
    int world_target_w = 0;              // 0: none, or making one of this size failed
    int world_target_h = 0;
    bool to_world_target = false; // the current 2D pass draws into world_target
    int world_zoom = 1;
    float world_x0 = 0, world_y0 = 0;             // world pixel at the target's (0, 0)
    int world_screen_x0 = 0, world_screen_y0 = 0; // where that pixel's corner lands on screen
    platform::MemoryScaleUp memory_scale_up; // on a CPU rasteriser, how the target is scaled
    int upscaled_passes = 0;      // 2D passes of this frame drawn through the target
    int last_upscaled_passes = 0; // ... of the last finished frame

    std::vector<SDL_Vertex> vertices; // BATCH_QUADS * 4, allocated once
    std::vector<int> indices;         // two triangles per quad, fixed
    int quads = 0;
    SDL_Texture* batch_texture = nullptr;

    std::vector<TextureSlot> textures; // Texture2D id n is textures[n - 1]

    SDL_Texture* font_texture = nullptr;
    float font_width = 1;
    float white_u = 0;
    float white_v = 0;

    std::vector<uint8_t> frame_pixels; // scripted build: the last finished frame, RGBA
    int frame_pixels_width = 0;
    int frame_pixels_height = 0;
    long frames = 0;
};

Layer layer;
// These outlive a window, as in raylib: flags are set before InitWindow, the target at any time.
unsigned int config_flags = 0;
int64_t target_frame_ns = 0;
float script_frame_time = 1.0f / 60.0f;
void (*loop_script)(long frames) = nullptr;

void warn(const char* area, const char* what, const char* detail) {
    std::fprintf(stderr, "WARNING: %s: %s: %s\n", area, what, detail);
}

// ---- Clock ------------------------------------------------------------------------------------

using GlFinish = void (*)();

// On SDL's OpenGL renderer, glFinish; null on the others, which draw as the calls come.
GlFinish gl_finish_of(SDL_Renderer* renderer) {
    SDL_RendererInfo info;
    if (SDL_GetRendererInfo(renderer, &info) != 0 || SDL_strcmp(info.name, "opengl") != 0) {
        return nullptr;
    }
    return reinterpret_cast<GlFinish>(SDL_GL_GetProcAddress("glFinish"));
}

// The frame's drawing is done before the wait, so that the present is only the copy to the screen
// and lands on its deadline. Returns when the frame was let through.
int64_t wait_to_present() {
    SDL_RenderFlush(layer.renderer);
    if (layer.gl_finish != nullptr) layer.gl_finish();
    const int64_t now = platform::monotonic_ns();
    const int64_t at = platform::present_time(layer.pacing, target_frame_ns, now);
    return at > now ? platform::wait_until(layer.pacing, at) : now;
}

void count_frame_for_fps(double seconds) {
    layer.fps_frames++;
    layer.fps_elapsed += seconds;
    if (layer.fps_elapsed >= FPS_WINDOW_S) {
        layer.fps = static_cast<int>(std::lround(layer.fps_frames / layer.fps_elapsed));
        layer.fps_known = true;
        layer.fps_frames = 0;
        layer.fps_elapsed = 0;
    }
}

// ---- Keyboard and events ----------------------------------------------------------------------

bool valid_key(int key) {
    return key > KEY_NULL && key < MAX_KEYS;
}

void press_key(int key) {
    if (!valid_key(key) || layer.key_down[key]) return;
    layer.key_down[key] = true;
    layer.key_pressed[key] = true;
    if (key == KEY_ESCAPE) layer.should_close = true; // raylib's default exit key
}

void release_key(int key) {
    if (!valid_key(key) || !layer.key_down[key]) return;
    layer.key_down[key] = false;
    layer.key_released[key] = true;
}

// Physical keys, as raylib reads them, so the keyboard layout does not move WASD.
int raylib_key(SDL_Scancode sc) {
    if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z) return KEY_A + (sc - SDL_SCANCODE_A);
    if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_9) return KEY_ONE + (sc - SDL_SCANCODE_1);
    switch (sc) {
    case SDL_SCANCODE_0:
        return KEY_ZERO;
    case SDL_SCANCODE_SPACE:
        return KEY_SPACE;
    case SDL_SCANCODE_ESCAPE:
        return KEY_ESCAPE;
    case SDL_SCANCODE_RETURN:
        return KEY_ENTER;
    case SDL_SCANCODE_TAB:
        return KEY_TAB;
    case SDL_SCANCODE_BACKSPACE:
        return KEY_BACKSPACE;
    case SDL_SCANCODE_RIGHT:
        return KEY_RIGHT;
    case SDL_SCANCODE_LEFT:
        return KEY_LEFT;
    case SDL_SCANCODE_DOWN:
        return KEY_DOWN;
    case SDL_SCANCODE_UP:
        return KEY_UP;
    default:
        return KEY_NULL;
    }
}

// In the scripted build the script owns the keyboard and the window size, so only close requests
// are taken from SDL.
void poll_events() {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        switch (e.type) {
        case SDL_QUIT:
            layer.should_close = true;
            break;
        case SDL_WINDOWEVENT:
            if (e.window.event == SDL_WINDOWEVENT_CLOSE) {
                layer.should_close = true;
            } else if (!SCRIPTED && e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
                layer.resized = true;
                SDL_GetWindowSize(layer.window, &layer.width, &layer.height);
            }
            break;
        case SDL_KEYDOWN:
            if (!SCRIPTED && e.key.repeat == 0) press_key(raylib_key(e.key.keysym.scancode));
            break;
        case SDL_KEYUP:
            if (!SCRIPTED) release_key(raylib_key(e.key.keysym.scancode));
            break;
        default:
            break;
        }
    }
}

// What follows presenting a frame (at `presented_ns`): its duration, then the next frame's input.
void finish_frame(int64_t presented_ns) {
    double seconds = 0;
    if (SCRIPTED) {
        seconds = script_frame_time;
        layer.script_time += seconds;
    } else {
        seconds = platform::book_present(layer.pacing, target_frame_ns, presented_ns);
    }
    layer.frame_time = static_cast<float>(seconds);
    count_frame_for_fps(seconds);

    layer.key_pressed.fill(false);
    layer.key_released.fill(false);
    layer.resized = false;
    poll_events();
}

// ---- Batch ------------------------------------------------------------------------------------

void flush_batch() {
    if (layer.quads == 0) return;
    SDL_RenderGeometry(layer.renderer, layer.batch_texture, layer.vertices.data(), layer.quads * 4,
                       layer.indices.data(), layer.quads * 6);
    layer.quads = 0;
}

struct ScreenRect {
    float x0, y0, x1, y1;
};

void apply_pending_clear() {
    layer.clear_pending = false;
    SDL_SetRenderDrawColor(layer.renderer, layer.clear_color.r, layer.clear_color.g,
                           layer.clear_color.b, layer.clear_color.a);
    SDL_RenderClear(layer.renderer);
}

// ---- World target -----------------------------------------------------------------------------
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

// Well inside a float's exact integers, so sums and products of the whole values here stay exact.
constexpr float WHOLE_LIMIT = 1 << 22;

// Floats widen to double exactly, so this serves both.
bool is_whole(double v) {
    return std::fabs(v) < WHOLE_LIMIT && std::floor(v) == v;
}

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
    if (platform::scale_up_through_memory(layer.memory_scale_up, layer.renderer, up)) return;
    SDL_SetRenderTarget(layer.renderer, nullptr);
    const SDL_Rect src = {0, 0, layer.world_target_w, layer.world_target_h};
    const SDL_Rect dst = {layer.world_screen_x0, layer.world_screen_y0,
                          layer.world_target_w * layer.world_zoom,
                          layer.world_target_h * layer.world_zoom};
    SDL_RenderCopy(layer.renderer, layer.world_target, &src, &dst);
}

// The rectangle in the world target for a quad whose plain screen rectangle is `screen`; false
// when the quad does not sit on whole world pixels there.
bool world_target_rect(float x, float y, float w, float h, const ScreenRect& screen,
                       ScreenRect& r) {
    r = {x - layer.world_x0, y - layer.world_y0, (x + w) - layer.world_x0,
         (y + h) - layer.world_y0};
    if (!is_whole(r.x0) || !is_whole(r.y0) || !is_whole(r.x1) || !is_whole(r.y1)) return false;
    const float z = static_cast<float>(layer.world_zoom);
    const float sx = static_cast<float>(layer.world_screen_x0);
    const float sy = static_cast<float>(layer.world_screen_y0);
    return screen.x0 == r.x0 * z + sx && screen.x1 == r.x1 * z + sx && screen.y0 == r.y0 * z + sy &&
           screen.y1 == r.y1 * z + sy;
}

// ---- Placing quads ----------------------------------------------------------------------------

// Where a rectangle given in world units (inside BeginMode2D) or screen pixels lands in the
// current target; false when none of it is in the window. Most tiles of a frame are off screen,
// so this runs before any texture maths, and drops only what the GPU would clip anyway.
// `whole_texels`: the quad samples whole texels, each over a whole number of pixels.
bool place(float x, float y, float w, float h, bool whole_texels, ScreenRect& r) {
    r = {x, y, x + w, y + h};
    if (layer.in_mode2d) {
        const Camera2D& c = layer.camera;
        r.x0 = (r.x0 - c.target.x) * c.zoom + c.offset.x;
        r.y0 = (r.y0 - c.target.y) * c.zoom + c.offset.y;
        r.x1 = (r.x1 - c.target.x) * c.zoom + c.offset.x;
        r.y1 = (r.y1 - c.target.y) * c.zoom + c.offset.y;
    }
    const bool visible = std::max(r.x0, r.x1) > 0 && std::max(r.y0, r.y1) > 0 &&
                         std::min(r.x0, r.x1) < static_cast<float>(layer.width) &&
                         std::min(r.y0, r.y1) < static_cast<float>(layer.height);
    if (!visible || !layer.to_world_target) return visible;
    ScreenRect t;
    if (whole_texels && world_target_rect(x, y, w, h, r, t)) {
        r = t;
    } else {
        end_world_target();
    }
    return true;
}

// (u0, v0) and (u1, v1) are the texture coordinates of the top-left and bottom-right corners.
void push_quad(SDL_Texture* texture, const ScreenRect& r, float u0, float v0, float u1, float v1,
               Color tint) {
    if (layer.clear_pending) apply_pending_clear(); // the batch is empty: nothing drawn since
    if (texture != layer.batch_texture) {
        flush_batch();
        layer.batch_texture = texture;
    } else if (layer.quads == BATCH_QUADS) {
        flush_batch();
    }
    const SDL_Color col = {tint.r, tint.g, tint.b, tint.a};
    SDL_Vertex* v = &layer.vertices[static_cast<size_t>(layer.quads) * 4];
    v[0] = {{r.x0, r.y0}, col, {u0, v0}};
    v[1] = {{r.x1, r.y0}, col, {u1, v0}};
    v[2] = {{r.x1, r.y1}, col, {u1, v1}};
    v[3] = {{r.x0, r.y1}, col, {u0, v1}};
    layer.quads++;
}

// ---- Window setup -----------------------------------------------------------------------------

// Appends SDL's reason for a display that did not open, and where it was looked for.
void add_reason(char* reason, size_t size, const char* error, const char* env) {
    const size_t used = std::strlen(reason);
    const char* value = SDL_getenv(env);
    const char* separator = used > 0 ? "; " : "";
    if (value != nullptr) {
        std::snprintf(reason + used, size - used, "%s%s (%s=%s)", separator, error, env, value);
    } else {
        std::snprintf(reason + used, size - used, "%s%s (%s is not set)", separator, error, env);
    }
}

// Starts SDL's video on a real display, or says why it could not. Left to itself, SDL falls back
// to its offscreen driver when no display answers, and the game would run unseen; raylib fails
// instead. A driver named in SDL_VIDEODRIVER is honoured, as the headless benchmarks need.
bool init_video(char* reason, size_t size) {
    reason[0] = '\0';
    if constexpr (SCRIPTED) {
        // A default-priority hint: an SDL_VIDEODRIVER set in the environment still wins.
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
    }
    const char* asked = SDL_getenv("SDL_VIDEODRIVER");
    if (SCRIPTED || (asked != nullptr && asked[0] != '\0')) {
        if (SDL_Init(SDL_INIT_VIDEO) == 0) return true;
        std::snprintf(reason, size, "%s", SDL_GetError());
        return false;
    }
    struct Display {
        const char* driver;
        const char* env;
        bool only_when_set; // Wayland's library complains on stderr when there is no session
    };
    static constexpr Display DISPLAYS[] = {{"x11", "DISPLAY", false},
                                           {"wayland", "WAYLAND_DISPLAY", true}};
    for (const Display& d : DISPLAYS) {
        if (d.only_when_set && SDL_getenv(d.env) == nullptr) continue;
        SDL_SetHint(SDL_HINT_VIDEODRIVER, d.driver);
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) return true;
        add_reason(reason, size, SDL_GetError(), d.env);
    }
    return false;
}

// Xlib's own handler for a lost display prints its line and calls exit(1), which is what raylib's
// window does too; ours says it in the layer's words first. Either way exit() runs the program's
// exit handlers, where the game finishes its saves. Xlib is reached through the copy SDL loaded,
// so the layer needs neither its headers nor a link to it.
int on_display_lost(void* /*display*/) {
    warn("DISPLAY", "Lost the connection to the display", "ending the game");
    std::exit(EXIT_FAILURE);
}

void catch_lost_display() {
    const char* driver = SDL_GetCurrentVideoDriver();
    if (SCRIPTED || driver == nullptr || SDL_strcmp(driver, "x11") != 0) return;
    void* xlib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (xlib == nullptr) return;
    using IOErrorHandler = int (*)(void*);
    using SetIOErrorHandler = IOErrorHandler (*)(IOErrorHandler);
    if (void* set = dlsym(xlib, "XSetIOErrorHandler")) {
        SetIOErrorHandler set_handler;
        std::memcpy(&set_handler, &set, sizeof set_handler);
        set_handler(on_display_lost);
    }
    dlclose(xlib); // SDL keeps its own reference for as long as it uses Xlib
}

SDL_Renderer* create_renderer(SDL_Window* window) {
    if constexpr (SCRIPTED) {
        // Pixel tests read back exact colours, so the software rasteriser, unless the environment
        // names a render driver (SDL_RENDER_DRIVER=opengl under Xvfb) to compare frames on.
        if (SDL_getenv("SDL_RENDER_DRIVER") != nullptr) return SDL_CreateRenderer(window, -1, 0);
        for (int i = 0; i < SDL_GetNumRenderDrivers(); i++) {
            SDL_RendererInfo info;
            if (SDL_GetRenderDriverInfo(i, &info) == 0 && SDL_strcmp(info.name, "software") == 0) {
                return SDL_CreateRenderer(window, i, SDL_RENDERER_SOFTWARE);
            }
        }
        return nullptr;
    } else {
        // SDL would otherwise show the software renderer's window surface through an OpenGL
        // texture, whose upload and draw on a CPU rasteriser make every present late by a varying
        // 3 to 10 ms; the environment's setting wins.
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        Uint32 flags = SDL_RENDERER_ACCELERATED;
        if (config_flags & FLAG_VSYNC_HINT) flags |= SDL_RENDERER_PRESENTVSYNC;
        SDL_Renderer* r = SDL_CreateRenderer(window, -1, flags);
        return r != nullptr ? r : SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    }
}

bool create_font_texture() {
    const platform::FontAtlas atlas = platform::build_font_atlas();
    SDL_Texture* t = SDL_CreateTexture(layer.renderer, SDL_PIXELFORMAT_RGBA32,
                                       SDL_TEXTUREACCESS_STATIC, atlas.width, atlas.height);
    if (t == nullptr) return false;
    SDL_UpdateTexture(t, nullptr, atlas.rgba.data(), atlas.width * 4);
    SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
    SDL_SetTextureScaleMode(t, SDL_ScaleModeNearest);
    layer.font_texture = t;
    layer.font_width = static_cast<float>(atlas.width);
    // The texel's centre, so every sample of a stretched rectangle lands on it.
    layer.white_u = (static_cast<float>(atlas.white_x) + 0.5f) / static_cast<float>(atlas.width);
    layer.white_v = (static_cast<float>(atlas.white_y) + 0.5f) / static_cast<float>(atlas.height);
    return true;
}

void release_window() {
    for (TextureSlot& slot : layer.textures) {
        if (slot.texture != nullptr) SDL_DestroyTexture(slot.texture);
    }
    if (layer.world_target != nullptr) SDL_DestroyTexture(layer.world_target);
    platform::stop_memory_scale_up(layer.memory_scale_up);
    if (layer.font_texture != nullptr) SDL_DestroyTexture(layer.font_texture);
    if (layer.renderer != nullptr) SDL_DestroyRenderer(layer.renderer);
    if (layer.window != nullptr) SDL_DestroyWindow(layer.window);
    IMG_Quit();
    SDL_Quit();
    layer = Layer{};
}

const TextureSlot* find_texture(unsigned int id) {
    if (id == 0 || id > layer.textures.size()) return nullptr;
    const TextureSlot& slot = layer.textures[id - 1];
    return slot.texture != nullptr ? &slot : nullptr;
}

#ifdef TESSAN_PLATFORM_SCRIPTED
// Kept for test_pixel: after presenting, the back buffer's contents are undefined.
void capture_frame() {
    int w = 0, h = 0;
    if (SDL_GetRendererOutputSize(layer.renderer, &w, &h) != 0) return;
    layer.frame_pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    if (SDL_RenderReadPixels(layer.renderer, nullptr, SDL_PIXELFORMAT_RGBA32,
                             layer.frame_pixels.data(), w * 4) != 0) {
        w = h = 0;
    }
    layer.frame_pixels_width = w;
    layer.frame_pixels_height = h;
}
#endif

} // namespace

// ---- Window and timing ------------------------------------------------------------------------

void InitWindow(int width, int height, const char* title) {
    if (layer.ready) return;
    layer = Layer{};
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "0");
    char reason[512];
    if (!init_video(reason, sizeof reason)) {
        warn("SYSTEM", "Failed to initialize SDL", reason);
        SDL_Quit();
        return;
    }
    catch_lost_display();
    IMG_Init(IMG_INIT_PNG);
    // As in raylib, a window can be resized by the user only when asked for.
    Uint32 window_flags = SDL_WINDOW_SHOWN;
    if (config_flags & FLAG_WINDOW_RESIZABLE) window_flags |= SDL_WINDOW_RESIZABLE;
    layer.window = SDL_CreateWindow(title != nullptr ? title : "", SDL_WINDOWPOS_CENTERED,
                                    SDL_WINDOWPOS_CENTERED, width, height, window_flags);
    if (layer.window != nullptr) layer.renderer = create_renderer(layer.window);
    if (layer.renderer == nullptr || !create_font_texture()) {
        warn("DISPLAY", "Failed to create the window", SDL_GetError());
        release_window();
        return;
    }
    SDL_GetWindowSize(layer.window, &layer.width, &layer.height);
    platform::start_memory_scale_up(layer.memory_scale_up, layer.renderer);
    layer.gl_finish = gl_finish_of(layer.renderer);

    layer.vertices.resize(static_cast<size_t>(BATCH_QUADS) * 4);
    layer.indices.resize(static_cast<size_t>(BATCH_QUADS) * 6);
    for (int q = 0; q < BATCH_QUADS; q++) {
        static constexpr int CORNERS[6] = {0, 1, 2, 0, 2, 3};
        for (int i = 0; i < 6; i++)
            layer.indices[static_cast<size_t>(q * 6 + i)] = q * 4 + CORNERS[i];
    }

    const char* plain = SDL_getenv("TESSAN_PLAIN_DRAW");
    layer.plain_draw = plain != nullptr && SDL_strcmp(plain, "1") == 0;

    layer.init_ns = platform::monotonic_ns();
    platform::start_pacing(layer.pacing, layer.init_ns);
    layer.frame_time = SCRIPTED ? script_frame_time : 0.0f;
    layer.ready = true;
    poll_events();
}

void CloseWindow(void) {
    if (layer.window == nullptr) return;
    release_window();
}

bool WindowShouldClose(void) {
    if (SCRIPTED && loop_script != nullptr) loop_script(layer.frames);
    return !layer.ready || layer.should_close;
}
bool IsWindowReady(void) {
    return layer.ready;
}
bool IsWindowResized(void) {
    return layer.resized;
}
int GetScreenWidth(void) {
    return layer.width;
}
int GetScreenHeight(void) {
    return layer.height;
}

void SetConfigFlags(unsigned int flags) {
    if (!layer.ready) config_flags |= flags;
}

// Whole microseconds, rounded up: a frame time of exactly 1/60 s rounds to a float for which
// twelve frames fall short of 0.2 s, and a step's cooldown would last thirteen.
void SetTargetFPS(int fps) {
    constexpr int64_t NS_PER_US = 1000;
    target_frame_ns = fps > 0 ? (NS_PER_S / fps + NS_PER_US - 1) / NS_PER_US * NS_PER_US : 0;
}

float GetFrameTime(void) {
    return layer.frame_time;
}

double GetTime(void) {
    if (!layer.ready) return 0;
    if constexpr (SCRIPTED) return layer.script_time;
    return static_cast<double>(platform::monotonic_ns() - layer.init_ns) / NS_PER_S;
}

int GetFPS(void) {
    if (layer.fps_known) return layer.fps;
    // The first half second: whatever has been measured so far.
    if (layer.fps_elapsed <= 0) return 0;
    return static_cast<int>(std::lround(layer.fps_frames / layer.fps_elapsed));
}

// ---- Keyboard ---------------------------------------------------------------------------------

bool IsKeyPressed(int key) {
    return valid_key(key) && layer.key_pressed[key];
}
bool IsKeyDown(int key) {
    return valid_key(key) && layer.key_down[key];
}
bool IsKeyReleased(int key) {
    return valid_key(key) && layer.key_released[key];
}
bool IsKeyUp(int key) {
    return !IsKeyDown(key);
}

// ---- Drawing ----------------------------------------------------------------------------------

void BeginDrawing(void) {
    layer.in_mode2d = false;
}

void EndDrawing(void) {
    if (!layer.ready) return;
    end_world_target();
    flush_batch();
    if (layer.clear_pending) apply_pending_clear();
    layer.last_upscaled_passes = layer.upscaled_passes;
    layer.upscaled_passes = 0;
#ifdef TESSAN_PLATFORM_SCRIPTED
    capture_frame();
#endif
    const int64_t presented_ns = SCRIPTED ? 0 : wait_to_present();
    SDL_RenderPresent(layer.renderer);
    layer.frames++;
    finish_frame(presented_ns);
}

// Clears the whole window, as raylib does, even inside BeginMode2D.
void ClearBackground(Color color) {
    if (!layer.ready) return;
    end_world_target();
    flush_batch();
    layer.clear_color = color;
    layer.clear_pending = true;
}

void BeginMode2D(Camera2D camera) {
    end_world_target();
    layer.camera = camera;
    layer.in_mode2d = true;
    if (layer.ready) begin_world_target(camera);
}

void EndMode2D(void) {
    end_world_target();
    layer.in_mode2d = false;
}

// ---- Image files ------------------------------------------------------------------------------

constexpr int MAX_IMAGE_SIDE = 16384; // beyond any renderer we target, and 1 GB of pixels at most

// Opens an image for decoding without blocking on a FIFO or device, and refuses, before any
// pixel is decoded, a file that is not regular or a PNG that declares more pixels a side than the
// renderer can hold. Returns nullptr with why set.
static SDL_RWops* open_image_file(const char* name, char* why, size_t why_size) {
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        std::snprintf(why, why_size, "%s", std::strerror(errno));
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::snprintf(why, why_size, "not a regular file");
        ::close(fd);
        return nullptr;
    }
    FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) {
        std::snprintf(why, why_size, "%s", std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    // A PNG's size is in its first chunk, IHDR: width and height, big-endian, at bytes 16 ... 23.
    uint8_t head[24];
    const size_t got = std::fread(head, 1, sizeof head, file);
    static constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (got == sizeof head && std::memcmp(head, PNG_SIGNATURE, 8) == 0) {
        const auto be32 = [](const uint8_t* p) {
            return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
        };
        const uint32_t width = be32(head + 16), height = be32(head + 20);
        SDL_RendererInfo info{};
        SDL_GetRendererInfo(layer.renderer, &info);
        const auto limit = [](int renderer_max) {
            return static_cast<uint32_t>(renderer_max > 0 ? std::min(renderer_max, MAX_IMAGE_SIDE)
                                                          : MAX_IMAGE_SIDE);
        };
        if (width > limit(info.max_texture_width) || height > limit(info.max_texture_height)) {
            std::snprintf(why, why_size, "the image declares %ux%u pixels; the most is %ux%u",
                          width, height, limit(info.max_texture_width),
                          limit(info.max_texture_height));
            std::fclose(file);
            return nullptr;
        }
    }
    std::rewind(file);
    SDL_RWops* rw = SDL_RWFromFP(file, SDL_TRUE);
    if (rw == nullptr) {
        std::snprintf(why, why_size, "%s", SDL_GetError());
        std::fclose(file);
    }
    return rw;
}

Texture2D LoadTexture(const char* fileName) {
    Texture2D result{};
    const char* name = fileName != nullptr ? fileName : "(null)";
    char what[512];
    std::snprintf(what, sizeof what, "Failed to load %s", name);
    if (!layer.ready) {
        warn("TEXTURE", what, "the window is not open");
        return result;
    }
    char why[256];
    SDL_RWops* file = open_image_file(name, why, sizeof why);
    if (file == nullptr) {
        warn("TEXTURE", what, why);
        return result;
    }
    SDL_Surface* surface = IMG_Load_RW(file, 1);
    if (surface == nullptr) {
        warn("TEXTURE", what, IMG_GetError());
        return result;
    }
    // One known layout whatever the file held (palette, grey, no alpha).
    SDL_Surface* rgba = SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_RGBA32, 0);
    SDL_FreeSurface(surface);
    SDL_Texture* texture =
        rgba != nullptr ? SDL_CreateTextureFromSurface(layer.renderer, rgba) : nullptr;
    if (texture == nullptr) {
        warn("TEXTURE", what, SDL_GetError());
        SDL_FreeSurface(rgba);
        return result;
    }
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
    SDL_SetTextureScaleMode(texture, SDL_ScaleModeNearest);
    const TextureSlot slot = {texture, rgba->w, rgba->h};
    SDL_FreeSurface(rgba);

    auto free_slot = std::find_if(layer.textures.begin(), layer.textures.end(),
                                  [](const TextureSlot& s) { return s.texture == nullptr; });
    if (free_slot == layer.textures.end())
        free_slot = layer.textures.insert(free_slot, slot);
    else
        *free_slot = slot;
    result.id = static_cast<unsigned int>(free_slot - layer.textures.begin()) + 1;
    result.width = slot.width;
    result.height = slot.height;
    result.mipmaps = 1;
    result.format = PIXELFORMAT_UNCOMPRESSED_R8G8B8A8;
    return result;
}

void UnloadTexture(Texture2D texture) {
    const TextureSlot* slot = find_texture(texture.id);
    if (slot == nullptr) return;
    if (slot->texture == layer.batch_texture) {
        flush_batch();
        layer.batch_texture = nullptr;
    }
    SDL_DestroyTexture(slot->texture);
    layer.textures[texture.id - 1] = TextureSlot{};
}

void DrawTextureRec(Texture2D texture, Rectangle source, Vector2 position, Color tint) {
    const TextureSlot* slot = find_texture(texture.id);
    if (slot == nullptr) return;
    const float w = std::fabs(source.width), h = std::fabs(source.height);
    ScreenRect r;
    const bool whole_texels =
        is_whole(source.x) && is_whole(source.y) && is_whole(w) && is_whole(h);
    if (!place(position.x, position.y, w, h, whole_texels, r)) return;
    const float tw = static_cast<float>(slot->width), th = static_cast<float>(slot->height);
    float u0 = source.x / tw, u1 = (source.x + w) / tw;
    float v0 = source.y / th, v1 = (source.y + h) / th;
    if (source.width < 0) std::swap(u0, u1); // a negative size mirrors, as in raylib
    if (source.height < 0) std::swap(v0, v1);
    push_quad(slot->texture, r, u0, v0, u1, v1, tint);
}

void DrawRectangle(int posX, int posY, int width, int height, Color color) {
    if (!layer.ready || width <= 0 || height <= 0) return;
    ScreenRect r;
    if (!place(static_cast<float>(posX), static_cast<float>(posY), static_cast<float>(width),
               static_cast<float>(height), true, r)) {
        return;
    }
    push_quad(layer.font_texture, r, layer.white_u, layer.white_v, layer.white_u, layer.white_v,
              color);
}

// ---- Text -------------------------------------------------------------------------------------
// raylib's default-font rules: the font is drawn at a whole scale of fontSize / 10 (at least 1),
// with that many pixels between glyphs. A line break moves down one and a half cell heights.

namespace {

int text_scale(int font_size) {
    return std::max(1, font_size / platform::FONT_HEIGHT);
}

// A UTF-8 continuation byte belongs to the character before it, which draws as a single '?'.
bool continues_character(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

} // namespace

void DrawText(const char* text, int posX, int posY, int fontSize, Color color) {
    if (text == nullptr || !layer.ready) return;
    const int scale = text_scale(fontSize);
    const float cell_h = static_cast<float>(platform::FONT_HEIGHT * scale);
    const float line_h = static_cast<float>(platform::FONT_HEIGHT * 3 / 2 * scale);
    float x = static_cast<float>(posX), y = static_cast<float>(posY);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; p++) {
        if (*p == '\n') {
            x = static_cast<float>(posX);
            y += line_h;
            continue;
        }
        if (continues_character(*p)) continue;
        const platform::Glyph& g = platform::font_glyph(*p);
        const float w = static_cast<float>(g.width * scale);
        ScreenRect r;
        if (*p != ' ' && place(x, y, w, cell_h, true, r)) {
            const float u0 = static_cast<float>(g.x) / layer.font_width;
            const float u1 = static_cast<float>(g.x + g.width) / layer.font_width;
            push_quad(layer.font_texture, r, u0, 0, u1, 1, color);
        }
        x += w + static_cast<float>(scale);
    }
}

int MeasureText(const char* text, int fontSize) {
    if (text == nullptr) return 0;
    const int scale = text_scale(fontSize);
    int widest = 0, line = 0, glyphs = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text);; p++) {
        if (*p == '\n' || *p == '\0') {
            if (glyphs > 0) widest = std::max(widest, line + (glyphs - 1) * scale);
            if (*p == '\0') return widest;
            line = glyphs = 0;
            continue;
        }
        if (continues_character(*p)) continue;
        line += platform::font_glyph(*p).width * scale;
        glyphs++;
    }
}

void DrawFPS(int posX, int posY) {
    const int fps = GetFPS();
    Color color = LIME;
    if (fps < 30) color = ORANGE;
    if (fps < 15) color = RED;
    char text[32];
    std::snprintf(text, sizeof text, "%2i FPS", fps);
    DrawText(text, posX, posY, 20, color);
}

// ---- Test hooks -------------------------------------------------------------------------------

#ifdef TESSAN_PLATFORM_SCRIPTED

void test_key_down(int key) {
    press_key(key);
}
void test_key_up(int key) {
    release_key(key);
}

void test_release_all_keys(void) {
    for (int key = 0; key < MAX_KEYS; key++)
        release_key(key);
}

void test_end_frame(void) {
    finish_frame(0);
}

// Applies to the frame in progress too, so a test can set it and then run its update.
void test_set_frame_time(float seconds) {
    script_frame_time = seconds;
    layer.frame_time = seconds;
}

void test_resize_window(int width, int height) {
    if (!layer.ready) return;
    SDL_SetWindowSize(layer.window, width, height);
    layer.width = width;
    layer.height = height;
    layer.resized = true;
}

void test_request_close(void) {
    layer.should_close = true;
}

void test_set_loop_script(void (*script)(long frames)) {
    loop_script = script;
}

Color test_pixel(int x, int y) {
    if (x < 0 || y < 0 || x >= layer.frame_pixels_width || y >= layer.frame_pixels_height) {
        return {0, 0, 0, 0};
    }
    const uint8_t* p =
        &layer.frame_pixels[(static_cast<size_t>(y) * layer.frame_pixels_width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

long test_frame_count(void) {
    return layer.frames;
}

int test_upscaled_passes(void) {
    return layer.last_upscaled_passes;
}

void test_set_plain_draw(bool plain) {
    layer.plain_draw = plain;
}

const char* test_scale_up_way(void) {
    return layer.memory_scale_up.gl != nullptr ? "memory" : "renderer";
}

const char* test_renderer_name(void) {
    SDL_RendererInfo info;
    if (layer.renderer == nullptr || SDL_GetRendererInfo(layer.renderer, &info) != 0) return "";
    return info.name;
}

#endif
