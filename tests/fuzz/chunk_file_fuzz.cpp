// Any bytes, written as a chunk file in a world directory and read through load_chunk, the path
// the game takes. Checks, beyond the sanitizers' own:
// - no byte of the file is lost: a full-length file stays as it was, a short one is kept aside
//   as X_Y.damaged-1 with its exact bytes, and a longer one is copied there whole;
// - the chunk returned is the file's content as read (stored coordinates replaced by the name's)
//   or, for a short file, a generated chunk;
// - whatever was returned saves and reloads to the same chunk.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "game/world.h"
#include "temp_path.h"
#include "test_world.h"
#include "writer_wait.h"

namespace fs = std::filesystem;
using namespace game;

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "chunk file fuzz: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// One world directory for the whole run, removed at exit.
struct Place {
    fs::path root;
    World world;

    Place() {
        root = make_temp_dir("tessan-fuzz");
        if (root.empty()) fail("mkdtemp failed");
        world = world_at((root / TEST_WORLD_DIR).string());
    }
    ~Place() {
        world.writer.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Place& place() {
    static Place p;
    return p;
}

// The whole file, or an empty vector when it cannot be opened.
Bytes read_bytes(const std::string& path) {
    Bytes bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    uint8_t buf[32768];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    ::close(fd);
    return bytes;
}

void write_bytes(const std::string& path, const uint8_t* data, size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, "cannot create the chunk file");
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        check(n > 0, "cannot write the chunk file");
        data += n;
        size -= static_cast<size_t>(n);
    }
    ::close(fd);
}

Bytes image_of(const Chunk& chunk) {
    uint8_t image[CHUNK_FILE_SIZE];
    encode_chunk(chunk, image);
    return Bytes(image, image + CHUNK_FILE_SIZE);
}

int64_t stored_i64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return static_cast<int64_t>(v);
}

// Named after its stored coordinates when they are near the origin, so both a file in its own
// place and one holding another chunk's coordinates get exercised.
Vec2i name_for(const uint8_t* data, size_t size) {
    constexpr int64_t near = int64_t{1} << 20;
    if (size >= 16) {
        const Vec2i stored = {stored_i64(data), stored_i64(data + 8)};
        if (stored.x > -near && stored.x < near && stored.y > -near && stored.y < near)
            return stored;
    }
    return {7, -7};
}

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// Every save handed over is on disk. The writer's own exit flush: it writes at once, with no burst
// of a player's steps to wait for, and wakes this thread when it is done, with no polling.
static bool saved(World& world) {
    return flush_chunk_writer(*world.writer, std::chrono::seconds(20)) && all_saved(world);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& world = place().world;
    const std::string dir = chunks_dir_path(world);
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);

    const Vec2i pos = name_for(data, size);
    const std::string path = chunk_file_path(world, pos);
    const std::string chunk_name = fs::path(path).filename();
    write_bytes(path, data, size);
    const Bytes input(data, data + size);

    const Chunk loaded = load_chunk(pos, world);
    // What the load handed to the writer (a fresh chunk, the copy of an over-long file) is on
    // disk before the files are looked at.
    check(saved(world), "the writer did not finish the load's saves");
    poll_saves(world);
    check(loaded.pos == pos, "the chunk returned is not the one asked for");
    const Bytes loaded_image = image_of(loaded);

    const std::string aside = chunk_damaged_path(world, pos, 1);
    const std::string aside_name = fs::path(aside).filename();
    if (size == CHUNK_FILE_SIZE) {
        check(read_bytes(path) == input, "a readable chunk file was changed by loading it");
        check(files_in(dir) == std::vector<std::string>{chunk_name},
              "loading a readable file left other files");
    }
    if (size > CHUNK_FILE_SIZE) {
        check(read_bytes(aside) == input, "an over-long file was not copied aside whole");
        check(files_in(dir) == std::vector<std::string>{chunk_name, aside_name},
              "an over-long file left unexpected files");
        check(read_bytes(path) == loaded_image, "the over-long file's chunk was not saved");
    }
    if (size >= CHUNK_FILE_SIZE) {
        Bytes expected(input.begin(), input.begin() + CHUNK_FILE_SIZE);
        std::memcpy(expected.data(), loaded_image.data(), 16); // the name's coordinates
        check(loaded_image == expected, "the chunk returned is not the file's content");
    } else {
        check(read_bytes(aside) == input, "the damaged file was not kept aside byte for byte");
        check(files_in(dir) == std::vector<std::string>{chunk_name, aside_name},
              "a damaged file left unexpected files");
        check(loaded_image == image_of(generate_chunk(pos)),
              "a damaged file did not give a generated chunk");
        check(read_bytes(path) == loaded_image, "the generated chunk was not written");
    }

    check(save_chunk(loaded, world), "saving the chunk returned failed");
    check(saved(world), "the writer did not finish the save");
    check(read_bytes(path) == loaded_image, "the saved file is not the chunk's image");
    check(image_of(load_chunk(pos, world)) == loaded_image, "save and reload changed the chunk");
    return 0;
}
