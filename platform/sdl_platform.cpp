// raylib's window, clock and keyboard on SDL2, and the end of each frame: presenting it.
//
// The layer's other jobs have a file each, sharing the state through platform_state.h:
//   platform_state.cpp   the layer's state and its warnings
//   drawing.cpp          raylib's drawing and text calls recorded; a recorded frame drawn
//   frame_record.cpp     a frame's draw calls, recorded and compared
//   kept_frames.cpp      which frames are drawn and which keep the last picture; the software
//                        renderer's present
//   batch.cpp            the quad batch they go through
//   world_target.cpp     2D passes drawn at world resolution and scaled up once
//   image_files.cpp      image files read into textures, and the textures' table
//   tinted_copies.cpp    on the software renderer, textures tinted once with raylib's rounding
//   test_hooks.cpp       the scripted build's hooks (platform_test.h)
//   font.cpp             the built-in pixel font
//   frame_pacing.cpp     when each frame is presented at the frame-rate target
//   memory_scale_up.cpp  the world target's scale-up through memory, on a CPU rasteriser
//   render_path.cpp      which of SDL's renderers the window draws with
//   gl_probe.cpp         which OpenGL the accelerated renderer would use, asked in a child
//   renderer_start.cpp   starting one of SDL's renderers, or saying why it did not start
//   display_errors.cpp   the X server's errors: a lost display, a renderer's refused requests
//   presenter.cpp        the software renderer's wait and present, on a thread of their own
//
// Built twice: as is for the game, and with TESSAN_PLATFORM_SCRIPTED for tests, where keyboard
// and clock come from the hooks in platform_test.h and rendering is headless on the software
// renderer (or the one SDL_RENDER_DRIVER names).
//
// Sections: state | clock | keyboard and events | window setup | window and timing | frames |
// keyboard
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <SDL_image.h>

#include "display_errors.h"
#include "font.h"
#include "gl_probe.h"
#include "platform_state.h"
#include "presenter.h"
#include "render_path.h"
#include "renderer_start.h"

namespace platform {

// ---- State -------------------------------------------------------------------------------------

constexpr double FPS_WINDOW_S = 0.5; // GetFPS averages over windows this long
constexpr int64_t NS_PER_S = 1'000'000'000;

// These outlive a window, as in raylib: flags are set before InitWindow, the target at any time.
namespace {
unsigned int config_flags = 0;
int64_t target_frame_ns = 0;
} // namespace

// ---- Clock -------------------------------------------------------------------------------------

namespace {

using GlFinish = void (*)();

// On SDL's OpenGL renderer, glFinish; null on the others, which draw as the calls come.
GlFinish gl_finish_of(SDL_Renderer* renderer) {
    if (!renderer_is(renderer, "opengl")) return nullptr;
    return reinterpret_cast<GlFinish>(SDL_GL_GetProcAddress("glFinish"));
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

} // namespace

// SDL's present, at once, on the calling thread; on the software renderer, the window surface's
// (kept_frames.cpp), which a kept frame leaves as it is.
void present_now() {
    if (layer.keeps_pictures) {
        present_window_surface();
        return;
    }
    SDL_RenderPresent(layer.renderer);
}

// The calling thread waits for the frame's deadline, then presents: the presenter thread's job, or
// the frame thread's where there is none. Returns the frame's duration.
double wait_for_deadline_and_present() {
    return platform::present_when_due(layer.pacing, target_frame_ns, platform::SYSTEM_CLOCK,
                                      present_now);
}

// The frame thread's end of a frame: the renderer's work is completed before the wait, so that the
// present is only the copy to the screen and lands on its deadline; the wait and the present then
// run on the presenter's thread when there is one. Returns the frame's duration.
double complete_and_present_frame() {
    SDL_RenderFlush(layer.renderer);
    if (layer.gl_finish != nullptr) layer.gl_finish();
    if (layer.presenter != nullptr) return platform::present_on_presenter_thread(*layer.presenter);
    return wait_for_deadline_and_present();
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

// ---- Keyboard and events -----------------------------------------------------------------------

namespace {

bool valid_key(int key) {
    return key > KEY_NULL && key < MAX_KEYS;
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

} // namespace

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

double advance_script_clock() {
    layer.script_time += script_frame_time;
    return script_frame_time;
}

// What follows presenting a frame that lasted `seconds`: its duration, then the next frame's
// input.
void finish_frame(double seconds) {
    layer.frame_time = static_cast<float>(seconds);
    count_frame_for_fps(seconds);

    layer.key_pressed.fill(false);
    layer.key_released.fill(false);
    layer.resized = false;
    layer.should_close = false; // a request is the input of one frame, as a key press is
    poll_events();
}

// ---- Window setup ------------------------------------------------------------------------------

namespace {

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
// exit handlers, where the game finishes its saves.
void on_display_lost() {
    warn("DISPLAY", "Lost the connection to the display", "ending the game");
    std::exit(EXIT_FAILURE);
}

// What the renderer's choice needs to know before SDL starts, since the child that asks which
// OpenGL the accelerated renderer would draw with must be forked first. It is asked only where
// the answer matters: no renderer is named, and there is a GPU device.
struct RendererFacts {
    bool gpu_device = false;
    GlProbe probe;
};

RendererFacts start_renderer_choice() {
    RendererFacts facts;
    const char* named = SDL_GetHint(SDL_HINT_RENDER_DRIVER);
    if (SCRIPTED || (named != nullptr && named[0] != '\0')) return facts;
    facts.gpu_device = platform::gpu_device_present();
    if (facts.gpu_device) facts.probe = platform::start_gl_probe(init_video);
    return facts;
}

SDL_Renderer* create_renderer(SDL_Window* window, RendererFacts& facts) {
    if constexpr (SCRIPTED) {
        // Pixel tests read back exact colours, so the software rasteriser, unless the environment
        // names a render driver (SDL_RENDER_DRIVER=opengl under Xvfb) to compare frames on.
        if (SDL_getenv("SDL_RENDER_DRIVER") != nullptr) return SDL_CreateRenderer(window, -1, 0);
        return platform::start_named_renderer(window, "software", SDL_RENDERER_SOFTWARE);
    } else {
        // SDL would otherwise show the software renderer's window surface through an OpenGL
        // texture, whose upload and draw on a CPU rasteriser make every present late by a varying
        // 3 to 10 ms; the environment's setting wins.
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        Uint32 flags = SDL_RENDERER_ACCELERATED;
        if (config_flags & FLAG_VSYNC_HINT) flags |= SDL_RENDERER_PRESENTVSYNC;
        const char* named = SDL_GetHint(SDL_HINT_RENDER_DRIVER);
        // The one line for a renderer that did not start: SDL's reason (which names the renderer
        // it tried first), the user's name for it when there is one, and how the window opens.
        const auto warn_fallback = [](const char* users_name) {
            char detail[768];
            constexpr const char* FALLBACK = "drawing with SDL's software renderer";
            if (users_name != nullptr) {
                std::snprintf(detail, sizeof detail, "%s (SDL_RENDER_DRIVER=%s); %s",
                              SDL_GetError(), users_name, FALLBACK);
            } else {
                std::snprintf(detail, sizeof detail, "%s; %s", SDL_GetError(), FALLBACK);
            }
            warn("DISPLAY", "Failed to start the renderer", detail);
        };
        char gl[256];
        const GlProbeAnswer answer = platform::finish_gl_probe(facts.probe, gl, sizeof gl);
        if (answer == GlProbeAnswer::failed) {
            // The accelerated renderer did not start in the child, and would not here: as without
            // a GPU, without trying it again, which would load its driver for nothing.
            SDL_SetError("%s", gl);
            warn_fallback(nullptr);
        }
        const RenderPath path =
            platform::choose_render_path(named, facts.gpu_device && answer != GlProbeAnswer::failed,
                                         answer == GlProbeAnswer::renderer ? gl : nullptr);
        SDL_Renderer* r = nullptr;
        switch (path) {
        case RenderPath::software:
            return platform::start_named_renderer(window, "software", flags);
        case RenderPath::named:
            r = platform::start_named_renderer(window, named, flags);
            break;
        case RenderPath::accelerated:
            r = platform::start_first_renderer(window, flags);
            break;
        }
        if (r != nullptr) return r;
        warn_fallback(path == RenderPath::named ? named : nullptr);
        return platform::start_named_renderer(window, "software", flags);
    }
}

// SDL's software renderer presents on a thread of its own (presenter.h). The record is never
// freed while its thread runs, not even at exit: exit() may be called on that very thread, by
// the handler of a lost display.
void start_presenting_apart(SDL_Renderer* renderer) {
    if (SCRIPTED || !renderer_is(renderer, "software")) return;
    auto* p = new platform::Presenter;
    if (platform::start_presenter(*p, wait_for_deadline_and_present)) {
        layer.presenter = p;
        layer.pacing.spins = false;
    } else {
        delete p; // the frame thread presents
    }
}

void stop_presenting_apart() {
    if (layer.presenter == nullptr) return;
    platform::stop_presenter(*layer.presenter);
    delete layer.presenter;
    layer.presenter = nullptr;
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
    stop_presenting_apart();
    stop_keeping_frames();
    for (TextureSlot& slot : layer.textures)
        free_texture_slot(slot);
    if (layer.world_target != nullptr) SDL_DestroyTexture(layer.world_target);
    platform::stop_memory_scale_up(layer.memory_scale_up);
    if (layer.font_texture != nullptr) SDL_DestroyTexture(layer.font_texture);
    if (layer.renderer != nullptr) SDL_DestroyRenderer(layer.renderer);
    if (layer.window != nullptr) SDL_DestroyWindow(layer.window);
    IMG_Quit();
    SDL_Quit();
    layer = Layer{};
}

} // namespace
} // namespace platform

using namespace platform; // the layer's state and helpers, for the entry points below

// ---- Window and timing -------------------------------------------------------------------------

void InitWindow(int width, int height, const char* title) {
    if (layer.ready) return;
    layer = Layer{};
    // Before SDL starts any thread, the renderer's included, so they all get the short slice.
    platform::ask_for_short_slices();
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "0");
    RendererFacts renderer_facts = start_renderer_choice();
    char reason[512];
    if (!init_video(reason, sizeof reason)) {
        platform::stop_gl_probe(renderer_facts.probe);
        warn("SYSTEM", "Failed to initialize SDL", reason);
        SDL_Quit();
        return;
    }
    if (!SCRIPTED) platform::catch_display_errors(on_display_lost);
    IMG_Init(IMG_INIT_PNG);
    // As in raylib, a window can be resized by the user only when asked for.
    Uint32 window_flags = SDL_WINDOW_SHOWN;
    if (config_flags & FLAG_WINDOW_RESIZABLE) window_flags |= SDL_WINDOW_RESIZABLE;
    layer.window = SDL_CreateWindow(title != nullptr ? title : "", SDL_WINDOWPOS_CENTERED,
                                    SDL_WINDOWPOS_CENTERED, width, height, window_flags);
    if (layer.window != nullptr) layer.renderer = create_renderer(layer.window, renderer_facts);
    platform::stop_gl_probe(renderer_facts.probe); // when the window did not open
    if (layer.renderer == nullptr || !create_font_texture()) {
        warn("DISPLAY", "Failed to create the window", SDL_GetError());
        release_window();
        return;
    }
    SDL_GetWindowSize(layer.window, &layer.width, &layer.height);
    platform::start_memory_scale_up(layer.memory_scale_up, layer.renderer);
    layer.gl_finish = gl_finish_of(layer.renderer);
    layer.tinted_copies = renderer_is(layer.renderer, "software");
    start_keeping_frames();
    start_presenting_apart(layer.renderer);

    allocate_batch();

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

// As in raylib 5.0: true from the frame whose input held the request (Escape, a close) until the
// next EndDrawing reads input again, however often it is asked meanwhile.
bool WindowShouldClose(void) {
    if (SCRIPTED && loop_script != nullptr) loop_script(layer.frames);
    if (!layer.ready) return true;
    return layer.should_close;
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

// ---- Frames ------------------------------------------------------------------------------------

// The frame is drawn from its recorded calls, unless they would draw the picture the layer
// already holds (kept_frames.cpp); either way it is presented.
void EndDrawing(void) {
    if (!layer.ready) return;
    layer.frame_drawn = frame_needs_drawing();
    if (layer.frame_drawn) {
        draw_recorded_calls();
        finish_drawing();
    }
    end_frame_record(layer.frame_drawn);
#ifdef TESSAN_PLATFORM_SCRIPTED
    capture_frame();
    present_now();
    const double seconds = advance_script_clock(); // the script's clock: never a wait
#else
    const double seconds = complete_and_present_frame();
#endif
    layer.frames++;
    finish_frame(seconds);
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

// ---- Keyboard ----------------------------------------------------------------------------------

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
