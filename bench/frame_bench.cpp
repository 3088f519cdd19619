// Whole frames through the platform layer, headless on SDL's software renderer: their cost
// against a bare SDL frame showing the same tiles, their heap allocations, and whether the
// frame-rate cap waits or spins.
//
// Sections: scene | frame cost | allocations | pacing | main
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <vector>

#include "alloc_count.h"
#include "bare_frame.h"
#include "bench_support.h"
#include "game/draw.h"
#include "game/game.h"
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

void open_game() {
    InitWindow(WIDTH, HEIGHT, "tessan bench");
    SetTargetFPS(0);
    game::player = game::make_player();
    game::load_tilemap();
    game::world = game::create_world("test_world");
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
    bench::record({"5", "game frame / bare SDL frame (software renderer)", p.ratio(), 1.25, "x",
                   "game frame " + bench::format_ms(p.measured) + ", bare frame " +
                       bench::format_ms(p.baseline) + ", " + std::to_string(visible.size()) +
                       " tiles in the window, " + std::to_string(WIDTH) + "x" +
                       std::to_string(HEIGHT) + " at zoom 3"});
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
    bench::start_counting();
    for (auto _ : state)
        game::frame();
    const bench::AllocCounts n = bench::stop_counting();

    bench::start_counting();
    for (int64_t i = 0; i < state.iterations(); i++)
        bare_frame();
    const bench::AllocCounts bare_n = bench::stop_counting();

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

} // namespace

// ---- Main -------------------------------------------------------------------------------------

int main(int argc, char** argv) {
    bench::install_sdl_counting(); // before SDL allocates anything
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
