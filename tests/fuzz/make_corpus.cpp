// Writes the seed corpus: files the game itself wrote, then edited or cut short.
// Usage: make_corpus DIR  (regenerates tests/fuzz/corpus when run on it)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "game/world.h"
#include "temp_path.h"
#include "test_world.h"
#include "writer_wait.h"

namespace fs = std::filesystem;
using namespace game;

namespace {

std::vector<uint8_t> saved_file(const Chunk& chunk, World& world) {
    if (!save_chunk(chunk, world) || !wait_saved(world)) std::exit(1);
    std::ifstream in(chunk_file_path(world, chunk.pos), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const fs::path out = argv[1];
    fs::create_directories(out);
    const std::string pattern = make_temp_dir("tessan-corpus");
    if (pattern.empty()) return 1;
    World world = world_at(pattern + "/" + TEST_WORLD_DIR);
    fs::create_directories(chunks_dir_path(world));

    // As the game writes a chunk it never changed.
    const std::vector<uint8_t> generated = saved_file(generate_chunk({0, 0}), world);
    put(out / "generated.chunk", generated);

    // Values only a damaged or edited file holds, coordinates of another chunk far away, and
    // bytes after the end.
    Chunk edited = generate_chunk({-3, 2});
    edited.tiles[0][0] = {{-1, INT64_MAX},
                          {1, 2, 3, 4},
                          static_cast<TileType>(200),
                          7,
                          static_cast<InteractionKind>(99)};
    edited.tiles[31][31] = tree_tile;
    edited.tiles[16][16] = nothing_tile;
    auto edited_bytes = saved_file(edited, world);
    for (int i = 0; i < 8; i++) {
        edited_bytes[i] = 0xFF;                  // x = -1 ...
        edited_bytes[8 + i] = i == 7 ? 0x80 : 0; // y = INT64_MIN
    }
    edited_bytes.insert(edited_bytes.end(), 40, 0xEE);
    put(out / "edited.chunk", edited_bytes);

    // Cut short in the middle of a tile record.
    put(out / "short.chunk", std::vector<uint8_t>(generated.begin(), generated.begin() + 1000));

    world.writer.reset();
    fs::remove_all(pattern);
    return 0;
}
