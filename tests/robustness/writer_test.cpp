// The background writer while its saves are still on their way: a chunk dropped and looked up
// again shows its newest tiles, never the older file; a newer image replaces one still waiting;
// per chunk, images land in the order they were made.
//
// The slow-disk preload library holds every fsync while the file fsync-hold exists in the working
// directory, so a test holds a save in the middle of its write for as long as it needs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "captured_output.h"
#include "game/chunk_writer_test_queries.h"
#include "game/world.h"
#include "temp_dir.h"
#include "test_world.h"
#include "writer_wait.h"

using namespace game;

namespace {

constexpr const char* HOLD = "fsync-hold";

class HeldWrites : public InWorldDirs {
  protected:
    void TearDown() override {
        release();
        InWorldDirs::TearDown();
    }

    static void hold() { std::ofstream(HOLD).put('1'); }
    static void release() {
        std::error_code ec;
        fs::remove(HOLD, ec);
    }
    // The writer has made its temporary: the save is in its flush, held.
    bool write_in_flight() const {
        for (const auto& entry : fs::directory_iterator(chunks_dir_path(world))) {
            if (parse_chunk_file_name(entry.path().filename()).kind == ChunkFileKind::TEMP)
                return true;
        }
        return false;
    }

    // The images that reached the disk, by sequence number, from the writer's reports.
    std::vector<uint64_t> durable_since_last_call(Vec2i pos) {
        std::vector<uint64_t> seqs;
        for (const SaveReport& r : poll_chunk_writer(*world.writer)) {
            if (r.news == SaveNews::DURABLE && r.pos == pos) seqs.push_back(r.seq);
        }
        return seqs;
    }

    // The generated chunk and 500 bytes more under the chunk's name; returns those bytes.
    std::vector<uint8_t> write_long_file(Vec2i c) {
        uint8_t image[CHUNK_FILE_SIZE];
        encode_chunk(generate_chunk(c), image);
        std::vector<uint8_t> bytes(image, image + CHUNK_FILE_SIZE);
        bytes.resize(CHUNK_FILE_SIZE + 500, 0xAB);
        write_bytes(chunk_file_path(world, c), bytes);
        return bytes;
    }

    static Vec2i tile_in(Vec2i chunk, int64_t lx, int64_t ly) {
        return {chunk.x * CHUNK_SIZE + lx, chunk.y * CHUNK_SIZE + ly};
    }
};

} // namespace

TEST_F(HeldWrites, DroppedChunkLooksUpItsNewestImageWhileSavesWait) {
    const Vec2i c = {2, -1};
    get_chunk(world, c);
    ASSERT_TRUE(wait_saved(world)); // the file on disk is the generated chunk
    const auto generated = read_bytes(chunk_file_path(world, c));
    ASSERT_EQ(generated.size(), CHUNK_FILE_SIZE);

    hold();
    set_tile(world, tree_tile, tile_in(c, 1, 1)); // taken by the writer, held in its flush
    ASSERT_TRUE(wait_until([&] { return write_in_flight(); }));
    set_tile(world, tree_tile, tile_in(c, 2, 2)); // waits behind it
    set_tile(world, tree_tile, tile_in(c, 3, 3)); // replaces the one waiting
    unload_chunk(c, world);
    ASSERT_EQ(world.chunks.count(c), 0u);
    EXPECT_EQ(read_bytes(chunk_file_path(world, c)), generated); // nothing has landed yet

    // Looked up again while the first change is being written and the newest still waits.
    for (const Vec2i t : {tile_in(c, 1, 1), tile_in(c, 2, 2), tile_in(c, 3, 3)})
        EXPECT_EQ(get_world_tile(world, t).type, SOLID);
    const Chunk expected = world.chunks.at(c);
    unload_chunk(c, world);

    release();
    ASSERT_TRUE(wait_until([&] { return all_saved(world); }));
    World fresh = world_at(world.data_path);
    const Chunk on_disk = load_chunk(c, fresh);
    uint8_t want[CHUNK_FILE_SIZE], got[CHUNK_FILE_SIZE];
    encode_chunk(expected, want);
    encode_chunk(on_disk, got);
    EXPECT_EQ(std::vector<uint8_t>(got, got + CHUNK_FILE_SIZE),
              std::vector<uint8_t>(want, want + CHUNK_FILE_SIZE));
    EXPECT_TRUE(finish_saves(world, game::EXIT_PATIENCE));
}

// Five images of one chunk while its first is held: the held one lands, then only the newest;
// the three between were replaced while they waited.
TEST_F(HeldWrites, NewerImageReplacesTheOneWaitingAndImagesLandInOrder) {
    const Vec2i c = {0, 0};
    hold();
    std::vector<uint64_t> made;
    get_chunk(world, c); // generated: the first image
    made.push_back(TEST_last_image_seq(*world.writer));
    ASSERT_TRUE(wait_until([&] { return write_in_flight(); }));
    for (int64_t i = 0; i < 4; i++) {
        set_tile(world, tree_tile, {i, 5});
        made.push_back(TEST_last_image_seq(*world.writer));
    }
    EXPECT_FALSE(fs::exists(chunk_file_path(world, c))); // the preload library holds the flush

    release();
    std::vector<uint64_t> durable;
    ASSERT_TRUE(wait_until([&] {
        for (uint64_t seq : durable_since_last_call(c))
            durable.push_back(seq);
        return all_saved(world);
    }));
    for (uint64_t seq : durable_since_last_call(c))
        durable.push_back(seq);
    EXPECT_EQ(durable, (std::vector<uint64_t>{made.front(), made.back()}));
    EXPECT_EQ(read_bytes(chunk_file_path(world, c)).size(), CHUNK_FILE_SIZE);
    for (int64_t i = 0; i < 4; i++) {
        World fresh = world_at(world.data_path);
        EXPECT_EQ(get_world_tile(fresh, {i, 5}).type, SOLID) << "tile " << i;
    }
}

// An over-long file is copied aside before its first save; a change made while the copy is being
// flushed is saved after it, never dropped with the image queued with the copy.
TEST_F(HeldWrites, ChangeMadeWhileTheCopyAsideIsInFlightIsSaved) {
    const Vec2i c = {1, 1};
    const std::string path = chunk_file_path(world, c);
    const std::vector<uint8_t> long_file = write_long_file(c);

    hold();
    CapturedOutput err;  // the line about the over-long file
    get_chunk(world, c); // the copy aside is asked for, and held in its flush
    ASSERT_TRUE(wait_until([&] { return write_in_flight(); }));
    set_tile(world, tree_tile, tile_in(c, 4, 4));
    release();
    ASSERT_TRUE(wait_until([&] {
        poll_saves(world);
        return all_saved(world);
    }));
    poll_saves(world);
    EXPECT_NE(err.take().find("kept a copy of it as"), std::string::npos);
    EXPECT_EQ(read_bytes(chunk_damaged_path(world, c, 1)), long_file);
    World fresh = world_at(world.data_path);
    EXPECT_EQ(get_world_tile(fresh, tile_in(c, 4, 4)).type, SOLID);
    EXPECT_TRUE(finish_saves(world, game::EXIT_PATIENCE));
}

// The player gives up while the batch under way is copying an over-long file aside, and the copy
// then fails: the change made after the copy was asked for is named lost, as the lost list is
// taken only once the writer has stopped and its last reports are read.
TEST_F(HeldWrites, CopyAsideFailingInTheLastBatchIsNamedAmongTheLost) {
    const Vec2i c = {1, 1};
    const std::string path = chunk_file_path(world, c);
    const std::vector<uint8_t> long_file = write_long_file(c);

    hold();
    CapturedOutput err;
    get_chunk(world, c); // the copy aside is asked for, and held in its flush
    ASSERT_TRUE(wait_until([&] { return write_in_flight(); }));
    set_tile(world, tree_tile, tile_in(c, 4, 4));
    ChunkWriter* writer = world.writer.get(); // for this thread's looks while the other ends it
    bool saved = true;
    std::thread giving_up([&] { saved = finish_saves(world, std::chrono::milliseconds{0}); });
    EXPECT_TRUE(wait_until([&] {
        WriterSnapshot snapshot;
        snapshot_chunk_writer(*writer, snapshot);
        return snapshot.phase == WriterPhase::STOPPING;
    }));
    // The copy cannot be named now: its directory is gone.
    fs::rename(chunks_dir_path(world), chunks_dir_path(world) + ".away");
    release();
    giving_up.join();
    EXPECT_FALSE(saved);
    const std::string said = err.take();
    EXPECT_NE(said.find("could not be copied aside"), std::string::npos) << said;
    EXPECT_NE(said.find("before exit; its change is lost: " + path), std::string::npos) << said;
}

// While the game waits for its last saves in the window, a save that keeps failing is tried again
// at least once a second, however often it failed, and never given up.
TEST_F(HeldWrites, ExitWaitRetriesAtLeastOnceASecondWithoutGivingUp) {
    const Vec2i c = {0, 0};
    get_chunk(world, c);
    ASSERT_TRUE(wait_saved(world));
    const std::string chunks = chunks_dir_path(world);
    fs::rename(chunks, chunks + ".away"); // every attempt fails at its first step
    CapturedOutput err;
    set_tile(world, tree_tile, {1, 1});
    hurry_chunk_writer(*world.writer);
    // Outside the exit, the pause before the 8th attempt would be 5 s.
    ASSERT_TRUE(wait_until([&] { return save_failures(world, c) >= EXIT_ATTEMPTS + 2; }));
    const auto next = TEST_next_attempt_in(*world.writer, c);
    EXPECT_GE(next.count(), 0) << "the save was given up";
    EXPECT_LE(next.count(), 1000);
    fs::rename(chunks + ".away", chunks);
    ASSERT_TRUE(wait_until([&] {
        poll_saves(world);
        return all_saved(world);
    }));
    EXPECT_TRUE(finish_saves(world, game::EXIT_PATIENCE));
}
