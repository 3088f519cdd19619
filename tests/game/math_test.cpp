/*
 * Checks the arithmetic that splits a tile position into a chunk and a place inside it, and the
 * accessors that use that place. The chunk is rounded down and the local part runs from 0 to 31,
 * so the two recombine to the same tile on both sides of zero. Turning a float position into a
 * tile truncates instead, and a local coordinate outside the chunk ends the program.
 */
#include <gtest/gtest.h>

#include "game/math.h"
#include "game/tiles.h"
#include "game/world.h"

using namespace game;

TEST(GridConversions, WorldTileToChunkAndLocal) {
    struct Case {
        Vec2i tile, chunk, local;
    };
    // Local parts stay non-negative because the chunk rounds down: -33 lies in chunk -2 at 31,
    // since -2 * 32 + 31 = -33. Plain division would give chunk -1 and remainder -1.
    const Case cases[] = {
        {{0, 0}, {0, 0}, {0, 0}},        {{31, 32}, {0, 1}, {31, 0}},
        {{-1, -33}, {-1, -2}, {31, 31}}, {{-32, 0}, {-1, 0}, {0, 0}},
        {{-33, -1}, {-2, -1}, {31, 31}}, {{400, 400}, {12, 12}, {16, 16}},
        {{-16, 16}, {-1, 0}, {16, 16}},  {{1000003, -64}, {31250, -2}, {3, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(to_text(c.tile));
        const Vec2i chunk = world_pos_to_chunk_pos(vec2i_to_vec2(c.tile));
        const Vec2i local = get_local_chunk_pos(c.tile);
        EXPECT_EQ(chunk, c.chunk);
        EXPECT_EQ(local, c.local);
        // Every tile access relies on this pair putting the tile back together.
        EXPECT_EQ(chunk.x * CHUNK_SIZE + local.x, c.tile.x);
        EXPECT_EQ(chunk.y * CHUNK_SIZE + local.y, c.tile.y);
    }
}

TEST(GridConversions, Vec2ToVec2iTruncatesTowardZero) {
    struct Case {
        Vector2 in;
        Vec2i out;
    };
    // Truncation moves negative fractions up: -1.99 becomes -1 and -0.5 becomes 0, where rounding
    // down would give -2 and -1.
    const Case cases[] = {
        {{-0.5f, 2.9f}, {0, 2}},
        {{10.0f, -3.0f}, {10, -3}},
        {{-1.99f, 31.999f}, {-1, 31}},
        {{3e9f, -3e9f}, {2147483647, -2147483648LL}}, // saturates instead of overflowing
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vec2_to_vec2i(c.in), c.out) << c.in.x << ", " << c.in.y;
    }
    EXPECT_EQ(vec2i_to_vec2({-7, 12}).x, -7.0f);
    EXPECT_EQ(vec2i_to_vec2({-7, 12}).y, 12.0f);
}

TEST(GridConversions, Vec2iPrintsAsRecord) {
    EXPECT_EQ(to_text({11, 10}), "Vec2i{x = 11, y = 10}");
    EXPECT_EQ(to_text({-1, 0}), "Vec2i{x = -1, y = 0}");
}

TEST(Chunks, TileAccessorsWorkInPlace) {
    Chunk chunk = generate_chunk({0, 0});
    set_chunk_tile(chunk, tree_tile, 31, 0);
    EXPECT_EQ(get_chunk_tile(chunk, 31, 0).type, SOLID);
    get_chunk_tile(chunk, 31, 0).type = FOLIAGE;
    EXPECT_EQ(chunk.tiles[31][0].type, FOLIAGE);
    EXPECT_EQ(chunk.tiles[0][31].type, FOLIAGE); // [x][y], not [y][x]
}

TEST(ChunksDeathTest, OutOfRangeLocalCoordinatesStopTheProgram) {
    Chunk chunk = generate_chunk({0, 0});
    EXPECT_DEATH(get_chunk_tile(chunk, 32, 0), "out of range");
    EXPECT_DEATH(get_chunk_tile(chunk, 0, -1), "out of range");
    EXPECT_DEATH(set_chunk_tile(chunk, tree_tile, -1, 40), "out of range");
}
