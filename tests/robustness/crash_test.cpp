// Kills a process that keeps changing chunks through the game's own save path, the background
// writer included, with SIGKILL at random moments, and checks after every kill that no chunk file
// is torn and no change the writer reported durable is lost.
//
// The child numbers its changes 1, 2, 3, ... Change n puts a tile that encodes n into chunk
// n % 3, walking over every tile of each chunk in turn, and reports through shared memory the
// last change it made and, per chunk, the last change the writer reported durable. After a kill
// every chunk file must be exactly the chunk after one change made this round, or the file it
// started from, and never older than the last change reported durable. A leftover temporary
// (X_Y.tmp-...) is allowed but must never be what load_chunk returns. The next child starts from
// the files on disk, so each round also checks the load path.
//
// Usage: robust_crash_test [KILLS [SEED]]. Exits 0 when every check held.
//
// Sections: changes | the child | checks | main
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "game/world.h"
#include "temp_path.h"
#include "test_world.h"
#include "writer_wait.h"

namespace fs = std::filesystem;
using namespace game;

namespace {

// ---- Changes ------------------------------------------------------------------------------------

constexpr std::array<Vec2i, 3> CHUNKS = {{{0, 0}, {-1, 2}, {5, -3}}};
constexpr int64_t TILES_PER_CHUNK = CHUNK_SIZE * CHUNK_SIZE;

size_t chunk_of_write(int64_t n) {
    return static_cast<size_t>(n % 3);
}

Vec2i local_of_write(int64_t n) {
    const int64_t index = (n / 3) % TILES_PER_CHUNK;
    return {index / CHUNK_SIZE, index % CHUNK_SIZE};
}

// Every field depends on n, so a file shows exactly which writes reached it.
Tile tile_of_write(int64_t n) {
    return {
        {n, -n},
        {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16), 255},
        static_cast<TileType>(n % 3),
        static_cast<uint8_t>(n & 1),
        static_cast<InteractionKind>((n / 3) % 2)};
}

Vec2i world_tile_of_write(int64_t n) {
    const Vec2i c = CHUNKS[chunk_of_write(n)];
    const Vec2i l = local_of_write(n);
    return {c.x * CHUNK_SIZE + l.x, c.y * CHUNK_SIZE + l.y};
}

void apply_write(Chunk& chunk, int64_t n) {
    const Vec2i l = local_of_write(n);
    set_chunk_tile(chunk, tile_of_write(n), l.x, l.y);
}

using Image = std::vector<uint8_t>;

Image image_of(const Chunk& chunk) {
    uint8_t bytes[CHUNK_FILE_SIZE];
    encode_chunk(chunk, bytes);
    return Image(bytes, bytes + CHUNK_FILE_SIZE);
}

// ---- The child ----------------------------------------------------------------------------------

// Lives in memory shared with the child; lock-free atomics work across processes.
struct Progress {
    std::atomic<int64_t> started;    // the last change made: set before set_tile hands it over
    std::atomic<int64_t> durable[3]; // per chunk, the last change the writer reported durable
    std::atomic<int> loaded;         // the child has loaded its chunks and starts changing them
    std::atomic<int> failed;         // a save failed
};
static_assert(std::atomic<int64_t>::is_always_lock_free);

// Changes made but not yet reported durable, at most: a few per chunk, so the writer is always
// busy and some images are replaced while they wait, and the check after a kill stays short.
constexpr int64_t MAX_UNREPORTED = 24;

void take_reports(World& world, int64_t first, Progress& progress) {
    for (const SaveReport& r : poll_chunk_writer(*world.writer)) {
        if (r.news == SaveNews::FAILING) progress.failed.store(1);
        if (r.news != SaveNews::DURABLE) continue;
        // The writer numbers images from 1 as they are queued, one per change here.
        const int64_t n = first + static_cast<int64_t>(r.seq) - 1;
        progress.durable[chunk_of_write(n)].store(n);
    }
}

[[noreturn]] void run_child(const std::string& data_path, int64_t first, Progress& progress) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive the test
    World world = world_at(data_path);  // its writer started, as the game starts it
    for (Vec2i c : CHUNKS)
        get_chunk(world, c); // through load_chunk, from the files on disk
    progress.loaded.store(1);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int64_t n = first;; n++) {
        for (;;) {
            take_reports(world, first, progress);
            int64_t oldest = n;
            for (const auto& d : progress.durable)
                oldest = std::min(oldest, std::max(d.load(), first - 1));
            if (n - oldest <= MAX_UNREPORTED) break;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        progress.started.store(n);
        set_tile(world, tile_of_write(n), world_tile_of_write(n));
        if ((n & 63) == 0 && std::chrono::steady_clock::now() > give_up) ::_exit(3);
    }
}

// ---- Checks -------------------------------------------------------------------------------------

int failures = 0;

void fail(const std::string& what) {
    std::fprintf(stderr, "FAIL: %s\n", what.c_str());
    failures++;
}

Image read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Figures {
    long kills = 0;
    long files_checked = 0;
    long newer_than_reported = 0; // files holding a change made after the last durable report
    long temps_left = 0;          // temporaries left by a kill
    long temps_differing = 0;     // ... whose bytes were not the .chunk's
    long lost_writes = 0;         // files older than a change reported durable: must stay 0
};

// Checks every chunk after a kill. model holds each file as the round began; the file now must be
// that, or that after some of this round's changes (first ... started), in order, and not older
// than the chunk's last durable report. The model then becomes what is on disk.
void check_after_kill(World& world, std::array<Chunk, 3>& model, int64_t first, int64_t started,
                      const std::array<int64_t, 3>& durable, Figures& figures) {
    const fs::path dir = chunks_dir_path(world);
    // The writer the loads need runs only between kills: a child forked while it ran would have
    // it gone and could not start its own.
    start_saving_in_background(world);
    std::array<std::vector<fs::path>, CHUNKS.size()> temps;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        const ChunkFileName parsed = parse_chunk_file_name(name);
        const auto chunk = std::find(CHUNKS.begin(), CHUNKS.end(), parsed.pos);
        const bool ours = chunk != CHUNKS.end() && (parsed.kind == ChunkFileKind::CHUNK ||
                                                    parsed.kind == ChunkFileKind::TEMP);
        if (!ours) fail("unexpected file " + name + " after kill " + std::to_string(figures.kills));
        if (ours && parsed.kind == ChunkFileKind::TEMP)
            temps[static_cast<size_t>(chunk - CHUNKS.begin())].push_back(entry.path());
    }

    for (size_t i = 0; i < CHUNKS.size(); i++) {
        const std::string where = "chunk " + to_text(CHUNKS[i]) + " after kill " +
                                  std::to_string(figures.kills) + " (changes " +
                                  std::to_string(first) + " ... " + std::to_string(started) +
                                  " made, " + std::to_string(durable[i]) + " reported durable)";
        const Image on_disk = read_file(chunk_file_path(world, CHUNKS[i]));
        figures.files_checked++;
        if (on_disk.size() != CHUNK_FILE_SIZE) {
            fail(where + ": file has " + std::to_string(on_disk.size()) + " bytes");
            continue;
        }
        // Candidates from the oldest (the round's starting image, change first - 1) to the
        // newest; held = the change the file holds.
        Chunk candidate = model[i];
        std::optional<int64_t> held;
        if (image_of(candidate) == on_disk) held = first - 1;
        for (int64_t n = first; n <= started; n++) {
            if (chunk_of_write(n) != i) continue;
            apply_write(candidate, n);
            if (image_of(candidate) == on_disk) {
                held = n;
                model[i] = candidate;
            }
        }
        if (!held) {
            fail(where + ": file is no version this round made");
            continue;
        }
        if (*held < durable[i]) {
            fail(where + ": file holds change " + std::to_string(*held) +
                 ", older than one reported durable");
            figures.lost_writes++;
        }
        if (*held > durable[i]) figures.newer_than_reported++;

        const Image loaded = image_of(load_chunk(CHUNKS[i], world));
        for (const fs::path& temp : temps[i]) {
            figures.temps_left++;
            if (read_file(temp) != on_disk) figures.temps_differing++;
            fs::remove(temp); // so the next kill's count is its own
        }
        if (loaded != on_disk) fail(where + ": load_chunk did not return the .chunk file");
    }
    world.writer.reset(); // what it has not saved of the loads is the next child's to write again
}

} // namespace

// ---- Main ---------------------------------------------------------------------------------------

int main(int argc, char** argv) {
    const long kills = argc > 1 ? std::atol(argv[1]) : 250;
    const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}();
    std::printf("crash test: %ld kills, seed %llu\n", kills, static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    std::mt19937_64 rng(seed);

    const fs::path root = make_temp_dir("tessan-crash");
    if (root.empty()) {
        std::perror("mkdtemp");
        return 1;
    }
    World world = world_at((root / TEST_WORLD_DIR).string());
    fs::create_directories(chunks_dir_path(world));

    std::array<Chunk, 3> model;
    for (size_t i = 0; i < CHUNKS.size(); i++) {
        model[i] = generate_chunk(CHUNKS[i]);
        if (!save_chunk(model[i], world)) return 1;
    }
    if (!wait_saved(world)) return 1;
    world.writer.reset(); // no thread but this one while children are forked

    void* shared = ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    auto* progress = new (shared) Progress{};

    Figures figures;
    int64_t next_write = 1;
    for (long k = 0; k < kills && failures == 0; k++) {
        progress->started.store(next_write - 1);
        for (auto& d : progress->durable)
            d.store(0);
        progress->loaded.store(0);
        progress->failed.store(0);

        const pid_t pid = ::fork();
        if (pid < 0) {
            std::perror("fork");
            return 1;
        }
        if (pid == 0) run_child(world.data_path, next_write, *progress);

        // Mostly mid-writing; one round in eight while the child is still loading its chunks.
        if (rng() % 8 != 0) {
            for (int i = 0; i < 20000 && progress->loaded.load() == 0; i++)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        figures.kills++;
        if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
            fail("child ended on its own (status " + std::to_string(status) + ")");
        if (progress->failed.load() != 0) fail("a save failed in the child");

        const int64_t started = progress->started.load();
        std::array<int64_t, 3> durable;
        for (size_t i = 0; i < durable.size(); i++)
            durable[i] = progress->durable[i].load();
        check_after_kill(world, model, next_write, started, durable, figures);
        next_write = std::max(next_write, started + 1);
    }

    std::printf("kills survived: %ld\nchunk files checked: %ld\nchanges made: %lld\n"
                "files newer than the last durable report: %ld\nkills leaving a .tmp: %ld (%ld "
                "differing from the .chunk, never loaded)\nchanges reported durable, then lost: "
                "%ld\n",
                failures == 0 ? figures.kills : figures.kills - 1, figures.files_checked,
                static_cast<long long>(next_write - 1), figures.newer_than_reported,
                figures.temps_left, figures.temps_differing, figures.lost_writes);

    std::error_code ec;
    fs::remove_all(root, ec);
    return failures == 0 ? 0 : 1;
}
