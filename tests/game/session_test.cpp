// The end of a session, frame by frame on the scripted platform: the first Escape starts the wait
// in the window and hurries the writer, a save already failing shows the wait's lines at once, and
// a second Escape counts only once those lines have been presented.
#include <gtest/gtest.h>

#include <string>

#include "captured_output.h"
#include "game_fixture.h"
#include "writer_wait.h"

using namespace game;

namespace {

class SessionEnd : public GameTest {
  protected:
    // One pass of the loop as the game runs it: the phase moves on, then its frame is drawn.
    void pass(Session& s) {
        update_session(s, test_world);
        BeginDrawing();
        EndDrawing();
    }
    WriterPhase writer_phase() {
        WriterSnapshot snapshot;
        snapshot_chunk_writer(*test_world.writer, snapshot);
        return snapshot.phase;
    }
};

} // namespace

TEST_F(SessionEnd, FirstEscapeHurriesTheWriterAndTheSecondCountsOnceTheLinesWereShown) {
    // A change whose save keeps failing: its directory is gone.
    const std::string chunks = chunks_dir_path(test_world);
    fs::rename(chunks, chunks + ".away");
    set_tile(test_world, tree_tile, {3, 3});
    ASSERT_TRUE(wait_until([&] { return save_failures(test_world, {0, 0}) >= 1; }));

    Session s;
    const std::string said = stderr_of([&] {
        test_request_close();
        pass(s);
    });
    ASSERT_EQ(s.phase, Phase::WAITING_FOR_DISK);
    EXPECT_EQ(writer_phase(), WriterPhase::HURRYING) << "the first Escape did not hurry the writer";
    EXPECT_EQ(s.frames_shown, 1) << "a save failing at the first Escape hid the wait's lines";
    EXPECT_NE(said.find("Waiting for the disk to save 1 chunk: data/worlds/test_world/chunks/0_0"
                        ".chunk (open: No such file or directory); Press Escape again"),
              std::string::npos)
        << said;

    // Read by the poll right after the lines' first frame: the player may not have seen them.
    test_request_close();
    pass(s);
    EXPECT_EQ(s.phase, Phase::WAITING_FOR_DISK)
        << "a second Escape counted before the lines showed";
    test_request_close();
    pass(s);
    ASSERT_EQ(s.phase, Phase::QUITTING);
    const std::string lost = stderr_of([&] { finish_session(s, test_world); });
    fs::rename(chunks + ".away", chunks);
    EXPECT_EQ(s.phase, Phase::DONE);
    EXPECT_TRUE(s.lost);
    EXPECT_EQ(lost, "Could not save 1 chunk before exit; its change is lost: "
                    "data/worlds/test_world/chunks/0_0.chunk\n");
}
