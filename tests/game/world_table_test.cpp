// Opening a world and the loaded-chunk table every tile access goes through.
#include <gtest/gtest.h>

#include <unordered_set>

#include "captured_output.h"
#include "game/world.h"
#include "temp_dir.h"
#include "test_world.h"
#include "writer_wait.h"

using namespace game;

namespace {

// Paths here are relative, so they hold only while the fixture's temporary directory is the
// working directory. Tests call wait_saved before looking at files, because saves finish in the
// background.
class WorldTable : public InTestWorld {
  protected:
    fs::path chunk_file(const char* name) {
        return fs::path("data/worlds/test_world/chunks") / name;
    }
    // Sorted by files_in, so whole listings can be compared whatever order the directory yields.
    std::vector<std::string> chunk_files() { return files_in("data/worlds/test_world/chunks"); }
};

} // namespace

TEST_F(WorldTable, CreatingAWorldMakesItsDirectoriesOnce) {
    EXPECT_EQ(startup_output, "Data dir: data/worlds/test_world does not exist\n");
    EXPECT_EQ(test_world.data_path, "data/worlds/test_world");
    EXPECT_TRUE(fs::is_directory("data/worlds/test_world/chunks"));
    EXPECT_TRUE(test_world.chunks.empty());

    World again;
    // A second world on the same name finds the directory present, so it must print nothing.
    EXPECT_EQ(stdout_of([&] { again = create_world("test_world"); }), "");
    EXPECT_TRUE(chunk_files().empty());
}

TEST_F(WorldTable, LookupOfUnvisitedChunkGeneratesWritesAndKeepsIt) {
    // Tile -1 belongs to chunk -1, not 0: the division by 32 has to round down, where C++ integer
    // division would truncate to 0.
    const Tile& tile = get_world_tile(test_world, {-1, 10});
    EXPECT_EQ(tile.type, FOLIAGE);
    EXPECT_EQ(test_world.chunks.count({-1, 0}), 1u);
    ASSERT_TRUE(wait_saved(test_world));
    EXPECT_EQ(chunk_files(), std::vector<std::string>{"-1_0.chunk"});
    EXPECT_EQ(get_world_tile(test_world, {-16, 16}).type, SOLID); // that chunk's tree
}

TEST_F(WorldTable, SetTileWritesEvenWhenNothingChanges) {
    // The start tree lands on the tree every chunk is generated with.
    get_chunk(test_world, {12, 12});
    ASSERT_TRUE(wait_saved(test_world));
    const auto generated = read_bytes(chunk_file("12_12.chunk"));
    // With the generated file gone, only the write from set_tile can bring it back.
    fs::remove(chunk_file("12_12.chunk"));
    // 400 = 12 * 32 + 16, so this is local tile {16, 16} of chunk {12, 12}, already a tree.
    EXPECT_TRUE(set_tile(test_world, tree_tile, {400, 400}));
    ASSERT_TRUE(wait_saved(test_world));
    EXPECT_EQ(read_bytes(chunk_file("12_12.chunk")), generated);

    set_tile(test_world, tree_tile, {401, 400});
    ASSERT_TRUE(wait_saved(test_world));
    // A second world has to read the chunk from disk; test_world would answer from memory even if
    // nothing had been saved.
    World reopened = world_at(test_world.data_path);
    EXPECT_EQ(get_world_tile(reopened, {401, 400}).type, SOLID);
}

TEST_F(WorldTable, WillCollideOnlyOnSolid) {
    const struct {
        uint8_t type;
        bool solid;
    } cases[] = {{0, false}, {1, true}, {2, false}, {200, false}};
    for (const auto& c : cases) {
        get_world_tile(test_world, {5, 5}).type = static_cast<TileType>(c.type);
        EXPECT_EQ(will_collide(test_world, {5, 5}), c.solid) << int(c.type);
    }
    EXPECT_TRUE(will_collide(test_world, {16, 16}));
    EXPECT_TRUE(will_collide(test_world, {-16, 16}));
    // -17 is local column 15 of chunk -1, one tile beside the tree at column 16.
    EXPECT_FALSE(will_collide(test_world, {-17, 16}));
}

// Lookups skip the float round trip where it is exact; whichever way they go, they must land on
// the tile the float conversions name, also where floats round (beyond 2^24) or truncate.
TEST_F(WorldTable, LookupsLandWhereTheFloatConversionsSay) {
    constexpr int64_t e = int64_t{1} << 24;
    // For example, e + 31 as a float rounds to e + 32, which is in chunk 524289 rather than
    // 524288, while its local column, taken from the integer, stays 31.
    const Vec2i tiles[] = {{0, 0},
                           {31, 32},
                           {-1, -32},
                           {-33, 63},
                           {e - 1, 1 - e},
                           {e, -e},
                           {e + 1, -e - 1},
                           {2 * e - 1, 3 * e + 5},
                           {e + 31, -e - 33},
                           {int64_t{1} << 40, -(int64_t{1} << 40) - 7}};
    for (const Vec2i t : tiles) {
        Chunk& chunk = get_chunk(test_world, world_pos_to_chunk_pos(vec2i_to_vec2(t)));
        const Vec2i local = get_local_chunk_pos(t);
        // Compares addresses, since equal contents would not tell one generated chunk from
        // another.
        EXPECT_EQ(&get_world_tile(test_world, t), &chunk.tiles[local.x][local.y]) << to_text(t);
    }

    const Vector2 probes[] = {{5, 5},
                              {-1, -1},
                              {31.5f, -0.5f},
                              {-0.25f, 32},
                              {16777216.0f, -16777218.0f},
                              {3e9f, -3e9f},
                              {2147483520.0f, -2147483648.0f}};
    for (const Vector2 p : probes) {
        Chunk& chunk = get_chunk(test_world, world_pos_to_chunk_pos(p));
        const Vec2i local = get_local_chunk_pos(vec2_to_vec2i(p));
        Tile& tile = chunk.tiles[local.x][local.y];
        // Both types are tried on the same tile: a lookup that landed elsewhere could match one
        // answer by chance, but not both.
        tile.type = SOLID;
        EXPECT_TRUE(will_collide(test_world, p)) << p.x << ", " << p.y;
        tile.type = FOLIAGE;
        EXPECT_FALSE(will_collide(test_world, p)) << p.x << ", " << p.y;
    }
}

TEST_F(WorldTable, UnloadWritesAndDropsOnlyLoadedChunks) {
    // Unloading a chunk that was never loaded must neither generate it nor write a file.
    unload_chunk({4, 4}, test_world);
    EXPECT_TRUE(chunk_files().empty());
    EXPECT_TRUE(test_world.chunks.empty());

    // Writing through the reference bypasses set_tile, so the change can reach the disk only
    // through the unload.
    get_chunk(test_world, {4, 4}).tiles[0][0].type = SOLID; // changed in memory only
    unload_chunk({4, 4}, test_world);
    EXPECT_TRUE(test_world.chunks.empty());
    ASSERT_TRUE(wait_saved(test_world));
    World reopened = world_at(test_world.data_path);
    EXPECT_EQ(get_chunk(reopened, {4, 4}).tiles[0][0].type, SOLID);
}

TEST_F(WorldTable, ReferencesSurviveInsertions) {
    Chunk& first = get_chunk(test_world, {0, 0});
    // Adding 39 chunks makes the table grow; storage that moved its elements would invalidate
    // every Chunk& a caller still holds.
    for (int i = 1; i < 40; i++)
        get_chunk(test_world, {i, -i});
    EXPECT_EQ(&first, &test_world.chunks.at({0, 0}));
}

TEST_F(WorldTable, HashSpreadsNeighbouringChunks) {
    std::unordered_set<size_t> buckets;
    // A power of two keeps only the hash's low bits, so those must vary between neighbours. An
    // even random spread would fill about 40 of the 64 buckets.
    const size_t bucket_count = 64;
    for (int x = -4; x < 4; x++) {
        for (int y = -4; y < 4; y++)
            buckets.insert(Vec2iHash{}({x, y}) % bucket_count);
    }
    EXPECT_GT(buckets.size(), 30u); // 64 neighbours over 64 buckets, not a handful of clumps
    // A hash that treats x and y alike would give mirrored chunks the same value.
    EXPECT_NE(Vec2iHash{}({1, 2}), Vec2iHash{}({2, 1}));
}

TEST_F(WorldTable, SaveWorldWritesEveryLoadedChunk) {
    save_world(test_world);
    EXPECT_TRUE(chunk_files().empty());
    get_chunk(test_world, {1, 1});
    get_chunk(test_world, {-1, 1});
    // The saves from generation must land first, or one could recreate a file after the removal
    // and pass for the work of save_world.
    ASSERT_TRUE(wait_saved(test_world));
    fs::remove_all("data/worlds/test_world/chunks");
    fs::create_directory("data/worlds/test_world/chunks");
    save_world(test_world);
    ASSERT_TRUE(wait_saved(test_world));
    EXPECT_EQ(chunk_files(), (std::vector<std::string>{"-1_1.chunk", "1_1.chunk"}));
}

// The library says what went wrong; the game decides to stop.
TEST_F(WorldTable, SaveWorldFailsWhenTheDirectoryIsMissing) {
    fs::remove_all("data/worlds/test_world");
    EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(save_world(test_world)); }),
              "World has invalid data_path\n");
    EXPECT_FALSE(test_world.writer) << "the writer outlived a world that cannot be saved";
}
