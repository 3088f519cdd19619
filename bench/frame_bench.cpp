// Whole frames through the platform layer, headless on SDL's software renderer unless the
// environment names another: their cost against a bare SDL frame showing the same tiles, their
// heap allocations, whether the frame-rate cap waits or spins, and the CPU they take at the cap.
// Every frame is drawn in full (test_set_draw_every_frame), as the figures measure the drawing;
// figure 8d alone lets the frames identical to the last one drawn keep its picture.
//
// Sections: scene | frame cost | allocations | pacing | CPU at the cap | main
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "bare_frame.h"
#include "bench_support.h"
#include "game/draw.h"
#include "game/game.h"
#include "platform_test.h" // test_set_plain_draw and test_set_draw_every_frame, from tessan_platform_plain_draw
#include "raylib.h"

namespace {

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 720;

// ---- Scene ------------------------------------------------------------------------------------
//
// The game as startup leaves it (player at its start tile, camera on it), with the nine chunks
// around the player loaded, standing still.

std::unique_ptr<bench::BareFrame> bare;
std::vector<bench::BareTile> visible; // the tiles of the loaded chunks that are in the window

// Opening SDL's X11 video again in one process fails now and then; a retry gets through.
void open_window() {
    for (int attempt = 0; attempt < 10 && !IsWindowReady(); attempt++) {
        if (attempt > 0) usleep(100'000);
        InitWindow(WIDTH, HEIGHT, "tessan bench");
    }
}

void open_game() {
    open_window();
    SetTargetFPS(0);
    game::player = game::make_player();
    game::load_tilemap();
    game::world = game::create_world("test_world");
    game::start_saving_in_background(game::world); // as the game does: every frame polls it
    game::player_update_chunks(game::player, game::world);
    if (!IsWindowReady() || game::tilemap_image.id == 0 || game::world.chunks.size() != 9) {
        std::fprintf(stderr, "could not open the game headless\n");
        std::exit(2);
    }
    game::handle_player_camera(game::player);
}

// What a program that knows the scene draws: each non-empty tile whose square overlaps the
// window, in the same place and colours as draw_world gives it.
std::vector<bench::BareTile> visible_tiles() {
    const Camera2D& cam = game::player.camera;
    const float cell = static_cast<float>(game::TILE_SIZE);
    std::vector<bench::BareTile> tiles;
    for (const auto& [key, chunk] : game::world.chunks) {
        for (int64_t lx = 0; lx < game::CHUNK_SIZE; lx++) {
            for (int64_t ly = 0; ly < game::CHUNK_SIZE; ly++) {
                const game::Tile& t = chunk.tiles[lx][ly];
                if (t.type == game::NOTHING) continue;
                const float x =
                    static_cast<float>((key.x * game::CHUNK_SIZE + lx) * game::TILE_SIZE);
                const float y =
                    static_cast<float>((key.y * game::CHUNK_SIZE + ly) * game::TILE_SIZE);
                const float sx = (x - cam.target.x) * cam.zoom + cam.offset.x;
                const float sy = (y - cam.target.y) * cam.zoom + cam.offset.y;
                const float side = cell * cam.zoom;
                if (sx + side <= 0 || sy + side <= 0 || sx >= WIDTH || sy >= HEIGHT) continue;
                tiles.push_back(
                    {x, y, static_cast<float>(t.atlas.x), static_cast<float>(t.atlas.y), t.color});
            }
        }
    }
    return tiles;
}

void bare_frame() {
    bare->frame(visible, game::player.camera);
}

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ---- Frame cost -------------------------------------------------------------------------------

void BM_frame(benchmark::State& state) {
    SetTargetFPS(0);
    const auto p = bench::run_paired(state, game::frame, bare_frame);
    bench::record({"5", "game frame / bare SDL frame", p.ratio(), 1.25, "x",
                   "game frame " + bench::format_ms(p.measured) + ", bare frame " +
                       bench::format_ms(p.baseline) + ", " + std::to_string(visible.size()) +
                       " tiles in the window, " + std::to_string(WIDTH) + "x" +
                       std::to_string(HEIGHT) + " at zoom 3, renderer " +
                       getenv("SDL_RENDER_DRIVER")});
}
BENCHMARK(BM_frame)->MinTime(2.0)->Unit(benchmark::kMillisecond);

// ---- Allocations ------------------------------------------------------------------------------

constexpr int WARM_FRAMES = 120;

// The game's own code must not allocate in a steady frame: operator new, which the game and the
// platform layer allocate through, counts against the budget. SDL's own allocations are shown
// next to those of the bare frame: the software renderer makes a scratch surface for every
// scaled copy cut by the window's edge, in either frame alike.
void BM_frame_allocations(benchmark::State& state) {
    SetTargetFPS(0);
    for (int i = 0; i < WARM_FRAMES; i++)
        game::frame();
    alloc_count::start_counting();
    for (auto _ : state)
        game::frame();
    const alloc_count::AllocCounts n = alloc_count::stop_counting();

    alloc_count::start_counting();
    for (int64_t i = 0; i < state.iterations(); i++)
        bare_frame();
    const alloc_count::AllocCounts bare_n = alloc_count::stop_counting();

    state.counters["news"] = static_cast<double>(n.news);
    state.counters["sdl_allocs"] = static_cast<double>(n.sdl);
    const std::string frames = std::to_string(state.iterations()) + " frames";
    bench::record({"6", "operator new calls in steady frames", static_cast<double>(n.news), 0, "",
                   "over " + frames + " after " + std::to_string(WARM_FRAMES) +
                       " warm-up frames, standing still, nine chunks loaded"});
    bench::record({"6b", "SDL's own allocations in those frames", static_cast<double>(n.sdl),
                   bench::NO_BUDGET, "",
                   "the bare SDL frame makes " + std::to_string(bare_n.sdl) +
                       " in as many frames (" + std::to_string(bare_n.news) + " operator new)"});
}
BENCHMARK(BM_frame_allocations)->Iterations(600)->Unit(benchmark::kMillisecond);

// ---- Pacing -----------------------------------------------------------------------------------
//
// The frame loop at the 60 FPS cap for ten seconds. Every tenth frame runs uncapped and is timed:
// with no wait in it, its time is its work, done in the same conditions as the capped frames
// around it (after a sleep, caches cold, the machine as busy). If the cap waits by sleeping, the
// process spends about the frames' work in CPU time, far less than the wall time.

constexpr double PACED_SECONDS = 10;
constexpr long SAMPLE_EVERY = 10;

void BM_frame_pacing(benchmark::State& state) {
    for (auto _ : state) {
        SetTargetFPS(60);
        game::frame(); // the first deadline starts from a finished frame
        const double wall0 = bench::now_seconds(), cpu0 = process_cpu_seconds();
        long frames = 0;
        std::vector<double> sampled;
        while (bench::now_seconds() - wall0 < PACED_SECONDS) {
            if (frames % SAMPLE_EVERY == SAMPLE_EVERY - 1) {
                SetTargetFPS(0);
                sampled.push_back(bench::time_seconds(game::frame));
                SetTargetFPS(60);
            } else {
                game::frame();
            }
            frames++;
        }
        const double wall = bench::now_seconds() - wall0, cpu = process_cpu_seconds() - cpu0;
        SetTargetFPS(0);

        double sum = 0;
        for (const double t : sampled)
            sum += t;
        const double work_per_frame = sum / static_cast<double>(sampled.size());
        const double work = work_per_frame * static_cast<double>(frames);
        state.counters["frames"] = static_cast<double>(frames);
        state.counters["cpu_s"] = cpu;
        state.counters["work_s"] = work;
        const std::string note = std::to_string(frames) + " frames in " + bench::format_ms(wall) +
                                 ": CPU " + bench::format_ms(cpu) + ", work " +
                                 bench::format_ms(work) + " (" + bench::format_ms(work_per_frame) +
                                 " a frame, from " + std::to_string(sampled.size()) +
                                 " uncapped frames among them)";
        // Spinning would burn the waiting time on the CPU; sleeping leaves it nearly all idle.
        const double spun = (cpu - work) / (wall - work);
        bench::record(
            {"7a", "60 FPS cap: process CPU time / frames' work", cpu / work, 1.25, "x", note});
        bench::record({"7b", "60 FPS cap: share of the waiting time on the CPU", spun, 0.25, "",
                       "CPU time / wall time " + std::to_string(cpu / wall)});
    }
}
BENCHMARK(BM_frame_pacing)->Iterations(1)->Unit(benchmark::kSecond);

// ---- CPU at the cap ---------------------------------------------------------------------------
//
// Process CPU time (every thread: a GL driver rasterises on several) over a fixed wall time at
// the 60 FPS cap, for the game as it draws, for the game drawn the plain way (test_set_plain_draw:
// every quad straight to the window, the earlier way), for the bare frame held to the same cap,
// and for the game keeping the picture of its identical frames, as it plays. The four alternate in
// short spells, so a busy machine weighs on all of them alike.

constexpr double CAP_SPELL_SECONDS = 4;
constexpr int CAP_ROUNDS = 3;
constexpr int64_t CAP_FRAME_NS = 1'000'000'000 / 60;

enum class CapSubject { game, game_plain, bare_frame, game_kept };

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Switches the game's way from its next frame on, and warms it up as the window was at the start.
void draw_plain(bool plain) {
    test_set_plain_draw(plain);
    for (int i = 0; i < WARM_FRAMES; i++) {
        game::frame();
        bare_frame();
    }
}

// Lets identical frames keep the last picture for the spell, or has every frame drawn again.
void keep_frames(bool keep) {
    test_set_draw_every_frame(!keep);
}

struct Spell {
    double wall = 0, cpu = 0;
    long frames = 0;
};

Spell run_capped(CapSubject subject) {
    Spell s;
    const double wall0 = bench::now_seconds(), cpu0 = process_cpu_seconds();
    while (bench::now_seconds() - wall0 < CAP_SPELL_SECONDS) {
        if (subject == CapSubject::bare_frame) {
            // As the platform waits: every frame lasts at least the target from its start.
            const int64_t start = monotonic_ns();
            bare_frame();
            const int64_t deadline = start + CAP_FRAME_NS;
            const timespec ts = {static_cast<time_t>(deadline / 1'000'000'000),
                                 static_cast<long>(deadline % 1'000'000'000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
            }
        } else {
            game::frame();
        }
        s.frames++;
    }
    s.wall = bench::now_seconds() - wall0;
    s.cpu = process_cpu_seconds() - cpu0;
    return s;
}

void BM_cpu_at_cap(benchmark::State& state) {
    for (auto _ : state) {
        Spell total[4];
        bool plain_now = false;
        for (int round = 0; round < CAP_ROUNDS; round++) {
            for (const CapSubject subject : {CapSubject::game, CapSubject::game_plain,
                                             CapSubject::bare_frame, CapSubject::game_kept}) {
                const bool plain = subject == CapSubject::game_plain;
                if (subject != CapSubject::bare_frame && plain != plain_now) {
                    draw_plain(plain);
                    plain_now = plain;
                }
                keep_frames(subject == CapSubject::game_kept);
                SetTargetFPS(60);
                game::frame(); // the first deadline starts from a finished frame
                const Spell s = run_capped(subject);
                SetTargetFPS(0);
                keep_frames(false);
                Spell& t = total[static_cast<int>(subject)];
                t.wall += s.wall, t.cpu += s.cpu, t.frames += s.frames;
            }
        }
        if (plain_now) draw_plain(false);

        auto cores = [](const Spell& s) { return s.cpu / s.wall; };
        auto describe = [&](const char* who, const Spell& s) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "%s %.3f cores (%.1f FPS)", who, cores(s),
                          static_cast<double>(s.frames) / s.wall);
            return std::string(buf);
        };
        const Spell& game = total[static_cast<int>(CapSubject::game)];
        const Spell& plain = total[static_cast<int>(CapSubject::game_plain)];
        const Spell& bare_spell = total[static_cast<int>(CapSubject::bare_frame)];
        const Spell& kept = total[static_cast<int>(CapSubject::game_kept)];
        const std::string all = describe("game", game) + ", " + describe("plain", plain) + ", " +
                                describe("bare frame", bare_spell) + ", " +
                                describe("identical frames kept", kept);
        state.counters["game_cores"] = cores(game);
        state.counters["plain_cores"] = cores(plain);
        state.counters["bare_cores"] = cores(bare_spell);
        bench::record({"8a", "60 FPS cap: game's CPU, cores", cores(game), bench::NO_BUDGET, "",
                       std::to_string(CAP_ROUNDS) + " spells of " +
                           bench::format_ms(CAP_SPELL_SECONDS) + " each, renderer " +
                           getenv("SDL_RENDER_DRIVER") + ": " + all});
        bench::record({"8b", "60 FPS cap: game's CPU / the plain way's", cores(game) / cores(plain),
                       0.8, "x", "the plain way: every quad drawn straight to the window"});
        bench::record(
            {"8c", "60 FPS cap: game's CPU / the bare SDL frame's", cores(game) / cores(bare_spell),
             bench::NO_BUDGET, "x",
             "the plain way: " + std::to_string(cores(plain) / cores(bare_spell)) + " x"});
        bench::record({"8d", "60 FPS cap: game's CPU, identical frames kept, cores", cores(kept),
                       bench::NO_BUDGET, "",
                       "standing still, as it plays: " + std::to_string(cores(kept) / cores(game)) +
                           " x figure 8a's, where every frame is drawn"});
    }
}
BENCHMARK(BM_cpu_at_cap)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

// ---- Main -------------------------------------------------------------------------------------

int main(int argc, char** argv) {
    alloc_count::install_sdl_counting(); // before SDL allocates anything
    // Headless, software rendering; a caller's own choice wins.
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    setenv("SDL_RENDER_DRIVER", "software", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    int misses = 0;
    {
        bench::WorkDir dir;
        open_game();
        keep_frames(false); // figures 5 to 8c measure the drawing
        bare = std::make_unique<bench::BareFrame>(WIDTH, HEIGHT, "assets/tiles.png");
        visible = visible_tiles();
        for (int i = 0; i < WARM_FRAMES; i++) {
            game::frame();
            bare_frame();
        }

        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();

        bare.reset(); // before CloseWindow, which shuts SDL down
        game::unload_tilemap();
        CloseWindow();
        misses = bench::print_figures("Frame figures (each measured in this run)");
    }
    return misses == 0 ? 0 : 1;
}
