// The background writer on a slow disk: what saving costs the frame thread on the steps that save
// the most, and how long a change takes to be durable. Run under the slow-disk preload library
// with TESSAN_SLOW_FSYNC_MS=N (tools/bench.sh runs it for 0, 20 and 100 ms); every figure names
// the delay it was measured with.
//
// Sections: setup | first steps | border steps | change to durable | main

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "game/chunk_writer_test_queries.h"
#include "game/player.h"
#include "game/world.h"

namespace {

using game::Vec2i;

constexpr float TILE = static_cast<float>(game::TILE_SIZE);
constexpr double FRAME_BUDGET_SECONDS = 0.002; // what saving may cost a frame, at any delay

// ---- Setup ------------------------------------------------------------------------------------

int flush_delay_ms() {
    const char* ms = std::getenv("TESSAN_SLOW_FSYNC_MS");
    return ms != nullptr ? std::atoi(ms) : 0;
}

std::string with_delay(const std::string& what) {
    return what + ", flush +" + std::to_string(flush_delay_ms()) + " ms";
}

std::string id_with_delay(const std::string& id) {
    return id + "@" + std::to_string(flush_delay_ms());
}

// A world of its own in the run's working directory, saving in the background.
game::World& writer_world(const std::string& name) {
    static std::vector<std::unique_ptr<game::World>> worlds;
    auto world = std::make_unique<game::World>();
    world->data_path = "data/worlds/" + name;
    game::ensure_directory(world->data_path);
    game::ensure_directory(game::chunks_dir_path(*world));
    game::start_saving_in_background(*world);
    worlds.push_back(std::move(world));
    return *worlds.back();
}

void record_frame_cost(const std::string& id, const std::string& what,
                       const std::vector<double>& samples, const std::string& unit_name) {
    const double p50 = bench::percentile(samples, 0.5);
    const double p99 = bench::percentile(samples, 0.99);
    const double worst = bench::percentile(samples, 1.0);
    bench::record({id_with_delay(id), with_delay(what), p99 * 1e3, FRAME_BUDGET_SECONDS * 1e3, "ms",
                   "p50 " + bench::format_ms(p50) + ", max " + bench::format_ms(worst) + " over " +
                       std::to_string(samples.size()) + " " + unit_name});
}

// ---- First steps ------------------------------------------------------------------------------
//
// The step into a part of the world never visited: all nine chunks around the player are
// generated and handed to the writer, and the nine left behind are handed over and dropped. The
// player takes such a step every 0.2 s at most; the writer works through the backlog meanwhile.

constexpr int FIRST_STEPS = 100;
constexpr auto STEP_PAUSE = std::chrono::milliseconds(200);

void BM_first_step(benchmark::State& state) {
    game::World& world = writer_world("first_steps");
    game::Player player = {};
    std::vector<double> steps;
    int64_t region = 0;
    for (auto _ : state) {
        region++;
        player.position = {static_cast<float>(region * 100 * game::CHUNK_SIZE) * TILE, 10 * TILE};
        steps.push_back(bench::time_seconds([&] { game::player_update_chunks(player, world); }));
        game::poll_saves(world);
        std::this_thread::sleep_for(STEP_PAUSE);
    }
    if (world.chunks.size() != 9) std::exit(2);
    record_frame_cost("9a", "first step (9 chunks generated), frame thread, p99", steps, "steps");
    world.writer.reset(); // the backlog is not part of the figure
}
BENCHMARK(BM_first_step)->Iterations(FIRST_STEPS)->Unit(benchmark::kMillisecond);

// ---- Border steps -----------------------------------------------------------------------------
//
// Back and forth between tiles (31, 10) and (32, 10), as figure 4 does, one step per frame: three
// chunks come in (from the writer's newest images while theirs are still waiting) and three are
// handed over and dropped.

constexpr int BORDER_STEPS = 1000;
constexpr auto FRAME = std::chrono::microseconds(16667);

void BM_border_step_with_writer(benchmark::State& state) {
    game::World& world = writer_world("border_steps");
    game::Player player = {};
    player.position = {31 * TILE, 10 * TILE};
    game::player_update_chunks(player, world);
    std::vector<double> steps;
    bool east = true;
    for (auto _ : state) {
        player.position.x += east ? TILE : -TILE;
        east = !east;
        steps.push_back(bench::time_seconds([&] { game::player_update_chunks(player, world); }));
        game::poll_saves(world);
        std::this_thread::sleep_for(FRAME);
    }
    if (world.chunks.size() != 9) std::exit(2);
    record_frame_cost("9b", "border step, frame thread, p99", steps, "steps");
    while (!bench::all_on_disk(
        world)) // a slow disk's last saves, which a bounded exit may not wait for
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!game::finish_saves(world, game::EXIT_PATIENCE)) std::exit(2);
}
BENCHMARK(BM_border_step_with_writer)->Iterations(BORDER_STEPS)->Unit(benchmark::kMillisecond);

// ---- Change to durable ------------------------------------------------------------------------
//
// A tree planted every 50 ms in one chunk, as fast as a player could. A change is durable once an
// image holding it is: its own, or a newer one that replaced it while it waited. Reports are
// looked at every 0.2 ms, so the figure is the writer's, not a frame's. The baseline is the bare
// system calls of one durable save at the same delay, timed just before: a change waits at most
// for the save under way and then its own, so the budget is twice that, and 5 ms for waking the
// thread and noticing its report.

constexpr int CHANGES = 120;
constexpr int BARE_SAVES = 40;
constexpr auto CHANGE_PAUSE = std::chrono::milliseconds(50);

// open, write, fdatasync, close, rename, then open, fsync, close of the directory.
double bare_durable_save(const std::string& dir, const uint8_t* image) {
    const std::string temp = dir + "/bare.tmp", path = dir + "/bare.chunk";
    return bench::time_seconds([&] {
        bench::bare_save(dir.c_str(), temp.c_str(), path.c_str(), image, game::CHUNK_FILE_SIZE);
    });
}

void BM_change_to_durable(benchmark::State& state) {
    game::World& world = writer_world("changes");
    std::vector<double> bare;
    {
        uint8_t image[game::CHUNK_FILE_SIZE];
        game::encode_chunk(game::generate_chunk({7, 7}), image);
        for (int i = 0; i < BARE_SAVES; i++)
            bare.push_back(bare_durable_save(game::chunks_dir_path(world), image));
    }
    struct Change {
        Vec2i chunk;
        uint64_t seq;
        double made;
        double durable;
    };
    std::vector<Change> changes;
    const auto take_reports = [&] {
        for (const game::SaveReport& r : game::poll_chunk_writer(*world.writer)) {
            if (r.news != game::SaveNews::DURABLE) continue;
            for (Change& c : changes) {
                if (c.durable == 0 && c.chunk == r.pos && c.seq <= r.seq)
                    c.durable = bench::now_seconds();
            }
        }
    };
    int n = 0;
    for (auto _ : state) {
        const Vec2i chunk = {0, 0};
        const Vec2i tile = {n % game::CHUNK_SIZE, 3 + (n / game::CHUNK_SIZE) % 8};
        game::set_tile(world, game::tree_tile, tile);
        changes.push_back(
            {chunk, game::TEST_last_image_seq(*world.writer), bench::now_seconds(), 0});
        n++;
        const auto next = std::chrono::steady_clock::now() + CHANGE_PAUSE;
        while (std::chrono::steady_clock::now() < next) {
            take_reports();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    while (!bench::all_on_disk(world)) {
        take_reports();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    take_reports();

    std::vector<double> latencies;
    for (const Change& c : changes)
        latencies.push_back(c.durable - c.made);
    const double p50 = bench::percentile(latencies, 0.5);
    const double p99 = bench::percentile(latencies, 0.99);
    const double bare50 = bench::percentile(bare, 0.5), bare99 = bench::percentile(bare, 0.99);
    // A change made just after a batch began waits for that batch, for the next burst to end
    // (the writer waits at most 10 ms for it) and for its own save: 2 saves + 10 ms, + 5 ms slack.
    constexpr double SLACK = 0.015;
    bench::record({id_with_delay("9c"), with_delay("change to durable, p50"), p50 * 1e3,
                   (2 * bare50 + SLACK) * 1e3, "ms",
                   "bare durable save " + bench::format_ms(bare50) + "; budget 2 x that + 15 ms"});
    bench::record({id_with_delay("9d"), with_delay("change to durable, p99"), p99 * 1e3,
                   (2 * bare99 + SLACK) * 1e3, "ms",
                   "bare durable save " + bench::format_ms(bare99) + ", max " +
                       bench::format_ms(bench::percentile(latencies, 1.0)) + " over " +
                       std::to_string(latencies.size()) + " changes, one every 50 ms"});
    if (!game::finish_saves(world, game::EXIT_PATIENCE)) std::exit(2);
}
BENCHMARK(BM_change_to_durable)->Iterations(CHANGES)->Unit(benchmark::kMillisecond);

} // namespace

// ---- Main -------------------------------------------------------------------------------------

int main(int argc, char** argv) {
    return bench::run_main(argc, argv,
                           "Writer figures (frame thread and durability on a slow disk)");
}
