/*
 * Checks the text that shows the player's tile, the type of the ground there and the mode, written
 * into the caller's buffer. Formatting looks the tile up in the world, so it can itself load a
 * chunk and cause a save.
 */
#include <gtest/gtest.h>

#include "game_fixture.h"

using namespace game;

using StatusLine = GameTest;

TEST_F(StatusLine, ShowsPositionTileTypeAndMode) {
    char buf[128];
    EXPECT_STREQ(format_status_line(test_player, test_world, buf, sizeof buf),
                 "POS: [10,10] : FOLIAGE | MODE: INTERACT");
    // The lookup is what first loads the player's own chunk.
    ASSERT_TRUE(wait_saved(test_world));
    EXPECT_TRUE(fs::exists(chunk_file({0, 0})));

    frame_with({KEY_SPACE});
    EXPECT_STREQ(format_status_line(test_player, test_world, buf, sizeof buf),
                 "POS: [10,10] : SOLID | MODE: INTERACT");

    place_player({-1, 10});
    test_player.mode = ATTACK;
    EXPECT_STREQ(format_status_line(test_player, test_world, buf, sizeof buf),
                 "POS: [-1,10] : FOLIAGE | MODE: ATTACK");

    // Set through the reference to the loaded tile, since the text must still be well formed for a
    // value without a name.
    get_world_tile(test_world, {-1, 10}).type =
        static_cast<TileType>(200); // as from a damaged file
    test_player.mode = STEAL;
    EXPECT_STREQ(format_status_line(test_player, test_world, buf, sizeof buf),
                 "POS: [-1,10] : %!(BAD ENUM VALUE=200) | MODE: STEAL");
}
