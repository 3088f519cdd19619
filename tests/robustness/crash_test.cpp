// Kills a process that keeps writing chunks through the game's own save path, with SIGKILL at
// random moments, and checks after every kill that no chunk file is torn or lost.
//
// The writer numbers its writes 1, 2, 3, ... Write n puts a tile that encodes n into chunk
// n % 3, walking over every tile of each chunk in turn, and reports through shared memory which
// write is in flight and which was last acknowledged (set_tile returned). After a kill every
// chunk file must be exactly one of two images: the chunk after its last acknowledged write, or
// after the write in flight. A leftover temporary (X_Y.tmp-...) is allowed but must never be what
// load_chunk returns. The next writer starts from the files on disk, so each round also checks the
// load path.
//
// Usage: robust_crash_test [KILLS [SEED]]. Exits 0 when every check held.
//
// Sections: writes | the writer | checks | main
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
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "game/world.h"

namespace fs = std::filesystem;
using namespace game;

namespace {

// ---- Writes -----------------------------------------------------------------------------------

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

// ---- The writer -------------------------------------------------------------------------------

// Lives in memory shared with the writer; lock-free atomics work across processes.
struct Progress {
    std::atomic<int64_t> started; // the write in flight: set before its save begins
    std::atomic<int64_t> done;    // the last write whose save returned true
    std::atomic<int> loaded;      // the writer has loaded its chunks and starts writing
    std::atomic<int> failed;      // a save returned false
};
static_assert(std::atomic<int64_t>::is_always_lock_free);

[[noreturn]] void run_writer(const std::string& data_path, int64_t first, Progress& progress) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive the test
    World world;
    world.data_path = data_path;
    for (Vec2i c : CHUNKS)
        get_chunk(world, c); // through load_chunk, from the files on disk
    progress.loaded.store(1);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int64_t n = first;; n++) {
        progress.started.store(n);
        if (!set_tile(world, tile_of_write(n), world_tile_of_write(n))) {
            progress.failed.store(1);
            ::_exit(2);
        }
        progress.done.store(n);
        if ((n & 63) == 0 && std::chrono::steady_clock::now() > give_up) ::_exit(3);
    }
}

// ---- Checks -----------------------------------------------------------------------------------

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
    long in_flight_landed = 0; // kills after the rename but before the acknowledgement
    long temps_left = 0;       // temporaries left by a kill
    long temps_differing = 0;  // ... whose bytes were not the .chunk's
    long lost_writes = 0;      // acknowledged writes missing from disk: must stay 0
};

// Checks every chunk after a kill against the model, which holds every acknowledged write, and
// adds the write in flight to it when that one reached the disk.
void check_after_kill(World& world, std::array<Chunk, 3>& model, int64_t started, int64_t done,
                      Figures& figures) {
    const fs::path dir = chunks_dir_path(world);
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
                                  std::to_string(figures.kills) + " (write " +
                                  std::to_string(started) + " in flight, " + std::to_string(done) +
                                  " acknowledged)";
        const Image on_disk = read_file(chunk_file_path(world, CHUNKS[i]));
        figures.files_checked++;
        if (on_disk.size() != CHUNK_FILE_SIZE) {
            fail(where + ": file has " + std::to_string(on_disk.size()) + " bytes");
            continue;
        }
        const Image previous = image_of(model[i]);
        Chunk next = model[i];
        const bool in_flight_here = started > done && chunk_of_write(started) == i;
        if (in_flight_here) apply_write(next, started);
        if (in_flight_here && on_disk == image_of(next)) {
            model[i] = next;
            figures.in_flight_landed++;
        } else if (on_disk != previous) {
            fail(where + ": file is neither the acknowledged nor the in-flight version");
            figures.lost_writes++;
            continue;
        }

        const Image loaded = image_of(load_chunk(CHUNKS[i], world));
        for (const fs::path& temp : temps[i]) {
            figures.temps_left++;
            if (read_file(temp) != on_disk) figures.temps_differing++;
            fs::remove(temp); // so the next kill's count is its own
        }
        if (loaded != on_disk) fail(where + ": load_chunk did not return the .chunk file");
    }
}

} // namespace

// ---- Main -------------------------------------------------------------------------------------

int main(int argc, char** argv) {
    const long kills = argc > 1 ? std::atol(argv[1]) : 250;
    const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}();
    std::printf("crash test: %ld kills, seed %llu\n", kills, static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    std::mt19937_64 rng(seed);

    std::string pattern = (fs::temp_directory_path() / "tessan-crash-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = pattern;
    World world;
    world.data_path = (root / "data/worlds/test_world").string();
    fs::create_directories(chunks_dir_path(world));

    std::array<Chunk, 3> model;
    for (size_t i = 0; i < CHUNKS.size(); i++) {
        model[i] = generate_chunk(CHUNKS[i]);
        if (!save_chunk(model[i], world)) return 1;
    }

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
        progress->done.store(next_write - 1);
        progress->loaded.store(0);
        progress->failed.store(0);

        const pid_t pid = ::fork();
        if (pid < 0) {
            std::perror("fork");
            return 1;
        }
        if (pid == 0) run_writer(world.data_path, next_write, *progress);

        // Mostly mid-writing; one round in eight while the writer is still loading its chunks.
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
            fail("writer ended on its own (status " + std::to_string(status) + ")");
        if (progress->failed.load() != 0) fail("a save failed in the writer");

        const int64_t started = progress->started.load();
        const int64_t done = progress->done.load();
        for (int64_t n = next_write; n <= done; n++)
            apply_write(model[chunk_of_write(n)], n);
        check_after_kill(world, model, started, done, figures);
        next_write = std::max(started, done) + 1;
    }

    std::printf("kills survived: %ld\nchunk files checked: %ld\nwrites issued: %lld\n"
                "in-flight writes that landed: %ld\nkills leaving a .tmp: %ld (%ld differing "
                "from the .chunk, never loaded)\nacknowledged writes lost: %ld\n",
                failures == 0 ? figures.kills : figures.kills - 1, figures.files_checked,
                static_cast<long long>(next_write - 1), figures.in_flight_landed,
                figures.temps_left, figures.temps_differing, figures.lost_writes);

    std::error_code ec;
    fs::remove_all(root, ec);
    return failures == 0 ? 0 : 1;
}
