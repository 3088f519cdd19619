// The loaded world drawn headless and read back pixel by pixel. The atlas here is plain white,
// so every drawn pixel shows its tile's tint exactly.
#include <gtest/gtest.h>

#include "game/draw.h"
#include "game_fixture.h"
#include "tools/png_write.h"

using namespace game;

namespace {

class DrawWorld : public GameTest {
  protected:
    void SetUp() override {
        GameTest::SetUp();
        fs::create_directory("assets");
        std::string error;
        ASSERT_TRUE(write_png_rgba("assets/tiles.png", 448, 48,
                                   std::vector<uint8_t>(448 * 48 * 4, 255), error))
            << error;
        load_tilemap();
        ASSERT_NE(tilemap_image.id, 0u);
    }
    void TearDown() override {
        unload_tilemap();
        GameTest::TearDown();
    }

    // Zoom 1 with world x = screen x - 640, world y = screen y - 100.
    void draw_frame() {
        const Camera2D camera = {{0, 0}, {-640, -100}, 0, 1};
        BeginDrawing();
        ClearBackground({0, 0, 0, 255});
        BeginMode2D(camera);
        draw_world(test_world);
        EndMode2D();
        EndDrawing();
    }
    static void expect_colour(int x, int y, Color c) {
        const Color got = test_pixel(x, y);
        EXPECT_EQ((std::array<int, 3>{got.r, got.g, got.b}), (std::array<int, 3>{c.r, c.g, c.b}))
            << "at screen (" << x << ", " << y << ")";
    }
};

constexpr Color BLACK_BG = {0, 0, 0, 255};

} // namespace

TEST_F(DrawWorld, ChunkIsDrawnWhereItsKeyPutsIt) {
    get_chunk(test_world, {-1, 0});
    draw_frame();
    // Chunk (-1, 0) covers world x -512 ... -1 and y 0 ... 511.
    expect_colour(128, 100, nothing_tile.color);
    expect_colour(639, 611, nothing_tile.color);
    expect_colour(127, 100, BLACK_BG);
    expect_colour(640, 100, BLACK_BG);
    expect_colour(128, 99, BLACK_BG);
    expect_colour(128, 612, BLACK_BG);
    // Its tree at local (16, 16): world pixel (-256, 256).
    expect_colour(128 + 256, 100 + 256, tree_tile.color);
    expect_colour(128 + 256 + 15, 100 + 256 + 15, tree_tile.color);
    expect_colour(128 + 256 + 16, 100 + 256, nothing_tile.color);
}

TEST_F(DrawWorld, OnlyNothingCellsAreSkipped) {
    Chunk& chunk = get_chunk(test_world, {-1, 0});
    chunk.tiles[0][0].type = NOTHING;
    chunk.tiles[1][0].type = static_cast<TileType>(200);
    chunk.tiles[1][0].color = {200, 10, 90, 255};
    draw_frame();
    expect_colour(128 + 5, 100 + 5, BLACK_BG);
    expect_colour(128 + 16 + 5, 100 + 5, {200, 10, 90, 255});
}
