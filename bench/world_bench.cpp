// World code against the cheapest thing that could do its job: chunk encoding against a memory
// copy, chunk files against the bare system calls, table lookups against one hash-map lookup, and
// the chunk swap on a border step against the frame time.
//
// Sections: encoding | chunk files | tile lookups | border steps | main
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "game/player.h"
#include "game/world.h"

namespace {

using game::Chunk;
using game::CHUNK_FILE_SIZE;
using game::Vec2i;

constexpr float TILE = static_cast<float>(game::TILE_SIZE);

// The world the way startup leaves it, in the run's working directory, saving in the background.
game::World& bench_world() {
    static game::World world = [] {
        game::World opened = game::create_world("test_world");
        game::start_saving_in_background(opened);
        return opened;
    }();
    return world;
}

// Until what was handed to the writer is on disk: a timed load then reads the file, not an image
// still waiting.
void wait_saved(game::World& world) {
    while (!bench::all_on_disk(world))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---- Encoding ---------------------------------------------------------------------------------

constexpr int ENCODE_BATCH = 16;

alignas(64) uint8_t g_image[CHUNK_FILE_SIZE];
alignas(64) uint8_t g_copy[CHUNK_FILE_SIZE];
Chunk g_chunk;

void copy_batch() {
    for (int i = 0; i < ENCODE_BATCH; i++) {
        std::memcpy(g_copy, g_image, CHUNK_FILE_SIZE);
        benchmark::DoNotOptimize(g_copy);
        benchmark::ClobberMemory();
    }
}

void BM_encode_chunk(benchmark::State& state) {
    g_chunk = game::generate_chunk({3, -7});
    game::encode_chunk(g_chunk, g_image);
    const auto p = bench::run_paired(
        state,
        [] {
            for (int i = 0; i < ENCODE_BATCH; i++) {
                game::encode_chunk(g_chunk, g_image);
                benchmark::DoNotOptimize(g_image);
                benchmark::ClobberMemory();
            }
        },
        copy_batch);
    bench::record({"1a", "encode_chunk / memcpy of 23568 bytes", p.ratio(), 10, "x",
                   "encode " + bench::format_us(p.measured / ENCODE_BATCH) + ", memcpy " +
                       bench::format_us(p.baseline / ENCODE_BATCH)});
}
BENCHMARK(BM_encode_chunk)->MinTime(0.5);

void BM_decode_chunk(benchmark::State& state) {
    game::encode_chunk(game::generate_chunk({3, -7}), g_image);
    const auto p = bench::run_paired(
        state,
        [] {
            for (int i = 0; i < ENCODE_BATCH; i++) {
                game::decode_chunk(g_image, g_chunk);
                benchmark::DoNotOptimize(&g_chunk);
                benchmark::ClobberMemory();
            }
        },
        copy_batch);
    bench::record({"1b", "decode_chunk / memcpy of 23568 bytes", p.ratio(), 10, "x",
                   "decode " + bench::format_us(p.measured / ENCODE_BATCH) + ", memcpy " +
                       bench::format_us(p.baseline / ENCODE_BATCH)});
}
BENCHMARK(BM_decode_chunk)->MinTime(0.5);

// ---- Chunk files ------------------------------------------------------------------------------
//
// The baseline writes and reads a neighbouring chunk's files in the same directory, so both sides
// pay for the same file system, the same directory and the same sizes.

constexpr Vec2i SAVED = {5, 5};
constexpr Vec2i BARE = {6, 5};

// A careful read opens without following a link or blocking, and checks the type and size
// before reading.
void bare_load(const char* path, uint8_t* image) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        ::read(fd, image, CHUNK_FILE_SIZE) != static_cast<ssize_t>(CHUNK_FILE_SIZE) ||
        ::close(fd) != 0) {
        std::perror("bare load");
        std::exit(2);
    }
}

void BM_save_chunk(benchmark::State& state) {
    game::World& world = bench_world();
    const Chunk chunk = game::generate_chunk(SAVED);
    game::encode_chunk(chunk, g_image);
    const std::string dir = game::chunks_dir_path(world);
    const std::string temp = dir + "/6_5.tmp-00000000";
    const std::string path = game::chunk_file_path(world, BARE);
    // Both files exist before timing starts: every timed write replaces one.
    game::save_chunk(chunk, world);
    wait_saved(world);
    bench::bare_save(dir.c_str(), temp.c_str(), path.c_str(), g_image, CHUNK_FILE_SIZE);

    const auto p = bench::run_paired(
        state,
        [&] {
            if (!game::write_chunk_file(dir, SAVED, g_image).ok || !game::sync_directory(dir).ok)
                std::exit(2);
        },
        [&] {
            bench::bare_save(dir.c_str(), temp.c_str(), path.c_str(), g_image, CHUNK_FILE_SIZE);
        });
    bench::record({"2a", "writer's save / open+write+fdatasync+rename+dir fsync", p.ratio(), 1.2,
                   "x",
                   "write_chunk_file+sync_directory " + bench::format_us(p.measured) +
                       ", system calls " + bench::format_us(p.baseline)});
}
BENCHMARK(BM_save_chunk)->MinTime(1.5);

constexpr int LOAD_BATCH = 8;

void BM_load_chunk(benchmark::State& state) {
    game::World& world = bench_world();
    game::save_chunk(game::generate_chunk(SAVED), world);
    wait_saved(world);
    const std::string path = game::chunk_file_path(world, SAVED);

    const auto p = bench::run_paired(
        state,
        [&] {
            for (int i = 0; i < LOAD_BATCH; i++) {
                Chunk chunk = game::load_chunk(SAVED, world);
                benchmark::DoNotOptimize(&chunk);
                benchmark::ClobberMemory();
            }
        },
        [&] {
            for (int i = 0; i < LOAD_BATCH; i++) {
                // Any loader has to put the bytes into a chunk, and a tile is not its 23-byte
                // record, so the least it can do is one copy; how much more decoding costs is
                // figure 1b.
                Chunk chunk;
                bare_load(path.c_str(), g_copy);
                std::memcpy(static_cast<void*>(&chunk), g_copy, CHUNK_FILE_SIZE);
                benchmark::DoNotOptimize(&chunk);
                benchmark::ClobberMemory();
            }
        });
    bench::record({"2b", "load_chunk / open+fstat+read+close+memcpy", p.ratio(), 1.5, "x",
                   "load_chunk " + bench::format_us(p.measured / LOAD_BATCH) +
                       ", system calls and copy " + bench::format_us(p.baseline / LOAD_BATCH)});
}
BENCHMARK(BM_load_chunk)->MinTime(1.0);

// ---- Tile lookups -----------------------------------------------------------------------------
//
// The nine chunks around chunk (0, 0), as the player leaves them, and the same random tiles
// inside them for every side: the baseline looks up the chunk keys of those tiles, worked out in
// advance, in the very same table.

constexpr size_t LOOKUPS = 4096;

struct LookupCase {
    std::vector<Vec2i> tiles;
    std::vector<Vector2> tiles_f; // the same tiles as will_collide takes them
    std::vector<Vec2i> keys;      // the chunk of each tile
};

game::World& nine_chunk_world() {
    game::World& world = bench_world();
    game::Player player = {};
    player.position = {10 * TILE, 10 * TILE};
    game::player_update_chunks(player, world);
    if (world.chunks.size() != 9) std::exit(2);
    return world;
}

const LookupCase& lookup_case() {
    static const LookupCase c = [] {
        LookupCase made;
        std::mt19937 rng(20240611);
        std::uniform_int_distribution<int64_t> coord(-game::CHUNK_SIZE, 2 * game::CHUNK_SIZE - 1);
        for (size_t i = 0; i < LOOKUPS; i++) {
            const Vec2i t = {coord(rng), coord(rng)};
            made.tiles.push_back(t);
            made.tiles_f.push_back(game::vec2i_to_vec2(t));
            made.keys.push_back(game::world_pos_to_chunk_pos(game::vec2i_to_vec2(t)));
        }
        return made;
    }();
    return c;
}

void map_lookups(game::World& world, const LookupCase& c) {
    for (const Vec2i key : c.keys) {
        auto it = world.chunks.find(key);
        benchmark::DoNotOptimize(&it->second);
    }
}

void BM_get_world_tile(benchmark::State& state) {
    game::World& world = nine_chunk_world();
    const LookupCase& c = lookup_case();
    const auto p = bench::run_paired(
        state,
        [&] {
            for (const Vec2i t : c.tiles) {
                game::Tile& tile = game::get_world_tile(world, t);
                benchmark::DoNotOptimize(&tile);
            }
        },
        [&] { map_lookups(world, c); });
    bench::record({"3a", "get_world_tile / unordered_map find", p.ratio(), 3, "x",
                   "get_world_tile " + bench::format_ns(p.measured / LOOKUPS) + ", find " +
                       bench::format_ns(p.baseline / LOOKUPS)});
}
BENCHMARK(BM_get_world_tile)->MinTime(0.5);

void BM_will_collide(benchmark::State& state) {
    game::World& world = nine_chunk_world();
    const LookupCase& c = lookup_case();
    const auto p = bench::run_paired(
        state,
        [&] {
            for (const Vector2 t : c.tiles_f) {
                bool solid = game::will_collide(world, t);
                benchmark::DoNotOptimize(solid);
            }
        },
        [&] { map_lookups(world, c); });
    bench::record({"3b", "will_collide / unordered_map find", p.ratio(), 3, "x",
                   "will_collide " + bench::format_ns(p.measured / LOOKUPS) + ", find " +
                       bench::format_ns(p.baseline / LOOKUPS)});
}
BENCHMARK(BM_will_collide)->MinTime(0.5);

// ---- Border steps -----------------------------------------------------------------------------
//
// The player walks back and forth between tiles (31, 10) and (32, 10), so every step crosses the
// border between chunks (0, 0) and (1, 0): three chunks come in (generated and saved the first
// time, read back after that) and three are saved and dropped. Saved as the game saves: handed to
// the background writer, which writes them through the real file system meanwhile.

constexpr int BORDER_STEPS = 1000;
constexpr double FRAME_SECONDS = 1.0 / 60.0;

void BM_border_step(benchmark::State& state) {
    game::World& world = bench_world();
    game::Player player = {};
    player.position = {31 * TILE, 10 * TILE};
    game::player_update_chunks(player, world);

    std::vector<double> steps;
    steps.reserve(static_cast<size_t>(state.max_iterations));
    bool east = true;
    for (auto _ : state) {
        player.position.x += east ? TILE : -TILE;
        east = !east;
        steps.push_back(bench::time_seconds([&] { game::player_update_chunks(player, world); }));
    }
    if (world.chunks.size() != 9 || !game::finish_saves(world, game::EXIT_PATIENCE)) std::exit(2);

    const double p50 = bench::percentile(steps, 0.5);
    const double p99 = bench::percentile(steps, 0.99);
    const double worst = bench::percentile(steps, 1.0);
    state.counters["p50_ms"] = p50 * 1e3;
    state.counters["p99_ms"] = p99 * 1e3;
    state.counters["max_ms"] = worst * 1e3;
    bench::record({"4", "border step, 99th percentile / 16.7 ms frame", p99 / FRAME_SECONDS, 0.25,
                   "x",
                   "p99 " + bench::format_ms(p99) + " (budget 4.2 ms), p50 " +
                       bench::format_ms(p50) + ", max " + bench::format_ms(worst) + " over " +
                       std::to_string(steps.size()) + " steps"});
}
BENCHMARK(BM_border_step)->Iterations(BORDER_STEPS)->Unit(benchmark::kMillisecond);

} // namespace

// ---- Main -------------------------------------------------------------------------------------

int main(int argc, char** argv) {
    return bench::run_main(argc, argv, "World figures (each a ratio measured in this run)");
}
