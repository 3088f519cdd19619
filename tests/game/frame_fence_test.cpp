// The fast paths of a frame, held by counts rather than clocks: a steady frame of the game, and a
// frame of its exit wait, allocates nothing on the frame thread, whether it is drawn or keeps the
// last picture; a frame identical to the last one drawn is not drawn again; the real scene is
// drawn through the world target and scaled up the way the renderer calls for (through memory on
// OpenGL's CPU rasteriser); and the frame thread and the writer run on the short scheduling slices
// the window asks for.
//
// A program of its own: counting allocations replaces operator new for the whole program.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "game/draw.h"
#include "game_fixture.h"
#include "platform/frame_pacing.h"

using namespace game;

namespace {

// As many frames as the benchmark's figure 6 warms up with, and then counts.
constexpr int WARM_FRAMES = 120;
constexpr int COUNTED_FRAMES = 120;

// What the player does in frame `n` of a run: each step is one press of a movement key.
struct Script {
    const char* what;
    bool walk;  // hold D: a step to the right every 0.2 s
    bool plant; // tap SPACE every 12th frame: a tree on the player's tile, saved
};

class FrameFence : public GameTest {
  protected:
    void SetUp() override {
        GameTest::SetUp();
        load_real_atlas(TESSAN_SOURCE_DIR);
        ASSERT_NE(tilemap_image.id, 0u);
        game::world = std::move(test_world); // with its writer, which the saves of a plant use
        game::player = make_player();
        game::player.position = {2 * 16, 4 * 16};
        player_update_chunks(game::player, game::world);
        ASSERT_EQ(game::world.chunks.size(), 9u);
    }
    void TearDown() override {
        EXPECT_TRUE(finish_saves(game::world, game::EXIT_PATIENCE));
        unload_tilemap();
        test_set_draw_every_frame(false);
        GameTest::TearDown();
    }

    // Puts the player at the start of row `row` of chunk (0, 0), rows of their own for each run:
    // clear of the tree at (16, 16) and of trees planted by other runs.
    static void start_on_row(int row) {
        game::player.position = {2 * 16, static_cast<float>(row * 16)};
        game::frame();
    }

    static void run(const Script& s, int frames) {
        for (int n = 0; n < frames; n++) {
            const bool plant = s.plant && n % 12 == 0;
            if (s.walk) test_key_down(KEY_D);
            if (plant) test_key_down(KEY_SPACE);
            game::frame();
            if (plant) test_key_up(KEY_SPACE);
        }
        test_key_up(KEY_D);
    }
};

} // namespace

// Each script runs once to warm up (the first frames size the batch, the records of the frame's
// calls, the status line's buffers and the writer's table), then again counted: with every frame
// drawn, and with the frames identical to the last one drawn kept. Each run walks 20 tiles right
// at most: no chunk is loaded or dropped.
TEST_F(FrameFence, SteadyFramesAllocateNothingAndDrawThroughTheWorldTarget) {
    const Script scripts[] = {
        {"standing still", false, false},
        {"walking", true, false},
        {"planting while standing", false, true},
        {"walking and planting", true, true},
    };
    const char* way = getenv("TESSAN_EXPECT_SCALE_UP");
    const bool through_memory = way != nullptr && std::string(way) == "memory";
    int row = 3;
    for (const Script& s : scripts) {
        for (const bool every : {true, false}) {
            SCOPED_TRACE(s.what);
            SCOPED_TRACE(every ? "every frame drawn" : "identical frames kept");
            test_set_draw_every_frame(every);
            start_on_row(row);
            row += 2;
            run(s, WARM_FRAMES);
            const Vec2i warmed_at = vec2_to_vec2i(get_player_grid_position(game::player));
            const long drawn = test_frames_drawn();
            const long target_frames = test_world_target_frames();
            const long memory_ups = test_memory_scale_ups();

            alloc_count::start_counting();
            run(s, COUNTED_FRAMES);
            const alloc_count::AllocCounts n = alloc_count::stop_counting();

            EXPECT_EQ(n.news, 0) << "operator new in " << COUNTED_FRAMES << " steady frames";
            const long drawn_frames = test_frames_drawn() - drawn;
            if (every) {
                EXPECT_EQ(drawn_frames, COUNTED_FRAMES);
            }
            EXPECT_EQ(test_world_target_frames() - target_frames, drawn_frames);
            EXPECT_EQ(test_memory_scale_ups() - memory_ups, through_memory ? drawn_frames : 0)
                << "scale-ups through memory";
            // The script did what it says: it walked, and stayed clear of the chunk borders.
            const Vec2i at = vec2_to_vec2i(get_player_grid_position(game::player));
            EXPECT_EQ(at.x > warmed_at.x, s.walk);
            EXPECT_EQ(game::world.chunks.size(), 9u);
        }
    }
}

// ---- Frames not drawn again ---------------------------------------------------------------------

// On the software renderer, whose window keeps its picture: standing still no frame is drawn
// again, walking only those that a step changed, and an expose has the next frame drawn.
TEST_F(FrameFence, FramesIdenticalToTheLastDrawnAreNotDrawnAgain) {
    if (std::string(test_renderer_name()) != "software") GTEST_SKIP() << "OpenGL draws every frame";
    const struct {
        const char* what;
        bool walk;
        bool expose; // midway
    } cases[] = {
        {"standing still", false, false},
        {"walking", true, false},
        {"an expose while standing", false, true},
    };
    int row = 21;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_on_row(row);
        row += 2;
        game::frame();
        const long drawn = test_frames_drawn();
        const int x = static_cast<int>(get_player_grid_position(game::player).x);
        for (int n = 0; n < COUNTED_FRAMES; n++) {
            if (c.walk) test_key_down(KEY_D);
            if (c.expose && n == COUNTED_FRAMES / 2) test_expose_window();
            game::frame();
        }
        test_key_up(KEY_D);
        const int steps = static_cast<int>(get_player_grid_position(game::player).x) - x;
        EXPECT_EQ(steps > 0, c.walk);
        EXPECT_EQ(test_frames_drawn() - drawn, steps + (c.expose ? 1 : 0));
    }
}

// ---- The exit wait ------------------------------------------------------------------------------

namespace {
long wait_frames_counted_from = 0;
alloc_count::AllocCounts wait_frames_allocs;

// From WindowShouldClose of each exit-wait frame: once the wait has shown its lines, counts
// COUNTED_FRAMES frames, then asks to close, as a second Escape would.
void count_exit_wait_frames(long frames) {
    if (frames == wait_frames_counted_from) alloc_count::start_counting();
    if (frames == wait_frames_counted_from + COUNTED_FRAMES) {
        wait_frames_allocs = alloc_count::stop_counting();
        test_request_close();
    }
}
} // namespace

// The frames drawn while the exit waits for a save that keeps failing (the chunks directory is
// gone) allocate nothing either, lines about the wait included.
TEST_F(FrameFence, ExitWaitFramesAllocateNothing) {
    const std::string chunks = chunks_dir_path(game::world);
    fs::rename(chunks, chunks + ".away");
    set_tile(game::world, tree_tile, {3, 3});
    wait_frames_counted_from = test_frame_count() + 2 * 60; // the lines show within a second
    wait_frames_allocs = {};
    test_set_loop_script(count_exit_wait_frames);
    game::session = {};
    test_request_close(); // the first Escape
    game::game_loop();
    test_set_loop_script(nullptr);
    fs::rename(chunks + ".away", chunks);
    EXPECT_TRUE(game::session.lost) << "the wait ended by itself";
    EXPECT_GE(test_frame_count(), wait_frames_counted_from + COUNTED_FRAMES);
    EXPECT_EQ(wait_frames_allocs.news, 0)
        << "operator new in " << COUNTED_FRAMES << " frames of the exit wait";
}

// ---- Short scheduling slices --------------------------------------------------------------------

namespace {

// The slice the kernel gives thread `tid` (0: the calling one), or -1 when it keeps no slice per
// thread or the thread runs under another policy than the default.
int64_t slice_of(pid_t tid) {
    platform::SchedAttr attr{};
    if (syscall(SYS_sched_getattr, tid, &attr, sizeof attr, 0) != 0) return -1;
    if (attr.policy != SCHED_OTHER || attr.runtime == 0) return -1;
    return static_cast<int64_t>(attr.runtime);
}

std::vector<pid_t> threads_of_this_process() {
    std::vector<pid_t> tids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return tids;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::stol(e->d_name)));
    }
    closedir(dir);
    std::sort(tids.begin(), tids.end());
    return tids;
}

class ShortSlices : public InTestWorld {};

} // namespace

// The window asks for the slice on the thread that opens it, before the writer starts, which
// inherits it. The frame thread here is a fresh one whose slice is first put back to the kernel's
// default, so what an earlier window asked for on the test's own thread does not count.
TEST_F(ShortSlices, TheFrameThreadAndTheWriterRunOnThem) {
    int64_t before = 0, frame_thread = 0;
    std::vector<int64_t> writer_threads;
    std::thread([&] {
        platform::SchedAttr attr{};
        attr.size = sizeof attr;
        attr.policy = SCHED_OTHER;
        attr.nice = 0;
        syscall(SYS_sched_setattr, 0, &attr, 0); // runtime 0: the kernel's default slice
        before = slice_of(0);
        InitWindow(1280, 720, "test");
        frame_thread = slice_of(0);
        const std::vector<pid_t> earlier = threads_of_this_process();
        start_saving_in_background(test_world); // a writer of its own, started from here
        for (const pid_t tid : threads_of_this_process()) {
            if (!std::binary_search(earlier.begin(), earlier.end(), tid)) {
                writer_threads.push_back(slice_of(tid));
            }
        }
        finish_saves(test_world, game::EXIT_PATIENCE);
        CloseWindow();
    }).join();
    if (before < 0) GTEST_SKIP() << "this kernel reports no scheduling slice per thread";
    ASSERT_NE(before, platform::SCHED_SLICE_NS) << "the default slice is the short one here";
    EXPECT_EQ(frame_thread, platform::SCHED_SLICE_NS) << "the frame thread";
    ASSERT_EQ(writer_threads.size(), 1u) << "the writer's thread";
    EXPECT_EQ(writer_threads[0], platform::SCHED_SLICE_NS) << "the writer's thread";
}
