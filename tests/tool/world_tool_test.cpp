// tessan-world on a small world written by the game's own save_chunk, with one file of each
// kind of damage: the real binary's lines, exit codes and image, plus the pieces that decide
// what a file name or an oversized map means.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "captured_output.h"
#include "game/world.h"
#include "temp_dir.h"
#include "test_world.h"
#include "world_tool.h"
#include "writer_wait.h"

using namespace game;

namespace {

const fs::path chunks = "data/worlds/test_world/chunks";

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::vector<uint8_t> bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string slurp(const fs::path& path) {
    const auto bytes = bytes_of(path);
    return {bytes.begin(), bytes.end()};
}

// Runs the binary from the test's working directory, stderr going to a file (not a terminal).
// A tool that hangs (on a FIFO, say) is stopped and fails with status 124.
ToolRun run_tool(const std::vector<std::string>& args) {
    std::string command = "timeout 30 '" TESSAN_WORLD_TOOL "'";
    for (const std::string& a : args)
        command += " '" + a + "'";
    command += " >tool-out.txt 2>tool-err.txt";
    ToolRun run;
    const int raw = std::system(command.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = slurp("tool-out.txt");
    run.err = slurp("tool-err.txt");
    return run;
}

// Every file's name and bytes, to show that nothing was changed.
std::map<std::string, std::vector<uint8_t>> snapshot(const fs::path& dir) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        files[e.path().filename()] = bytes_of(e.path());
    }
    return files;
}

struct Rgba {
    uint8_t r, g, b, a;
    friend bool operator==(Rgba, Rgba) = default;
    friend std::ostream& operator<<(std::ostream& os, Rgba c) {
        return os << "(" << +c.r << ", " << +c.g << ", " << +c.b << ", " << +c.a << ")";
    }
};

struct Png {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
    Rgba at(int64_t x, int64_t y) const {
        const uint8_t* p = rgba.data() + (y * width + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
};

Png read_png(const std::string& path) {
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    Png png;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return png;
    image.format = PNG_FORMAT_RGBA;
    png.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, png.rgba.data(), 0, nullptr)) return png;
    png.width = static_cast<int>(image.width);
    png.height = static_cast<int>(image.height);
    return png;
}

class WorldTool : public InWorldDirs {
  protected:
    // Through the game's writer, and on disk when it returns.
    void save(const Chunk& chunk) {
        ASSERT_TRUE(save_chunk(chunk, world));
        ASSERT_TRUE(wait_saved(world));
    }

    // Chunks x -1 ... 2, y 0 ... 1:
    //   (-1, 0) no file       (0, 0) sound         (1, 0) bad type byte   (2, 0) no file
    //   (-1, 1) relocated     (0, 1) only a .tmp   (1, 1) short file      (2, 1) only .damaged-1
    void build_damaged_world() {
        Chunk sound = generate_chunk({0, 0});
        Tile empty = nothing_tile;
        empty.type = NOTHING;
        set_chunk_tile(sound, empty, 3, 4);
        save(sound);

        Chunk odd = generate_chunk({1, 0});
        set_chunk_tile(odd, {{0, 0}, {1, 2, 3, 255}, static_cast<TileType>(7), 0, NONE}, 5, 6);
        save(odd);

        save(generate_chunk({5, 5}));
        fs::rename(chunks / "5_5.chunk", chunks / "-1_1.chunk");

        save(generate_chunk({1, 1}));
        fs::resize_file(chunks / "1_1.chunk", 100);

        write_bytes(chunks / "2_1.damaged-1", std::vector<uint8_t>(100, 0xAB));
        write_bytes(chunks / "0_1.tmp", {});
        write_bytes(chunks / "notes.txt", {'h', 'i'});
    }
};

} // namespace

// ---- check ------------------------------------------------------------------------------------

TEST_F(WorldTool, CheckListsEveryProblemAndChangesNothing) {
    build_damaged_world();
    const auto before = snapshot(chunks);

    const ToolRun run = run_tool({"check", "data/worlds/test_world"});

    EXPECT_EQ(run.status, 1);
    const std::vector<std::string> expected = {
        "-1_1.chunk: holds chunk (5, 5), not (-1, 1)",
        "0_1.tmp: leftover temporary file of a write that did not finish",
        "1_0.chunk: 1 tile with a type byte outside 0 ... 2: 7 (1 tile)",
        "1_1.chunk: damaged, only 100 of 23568 bytes",
        "2_1.damaged-1: damaged chunk (2, 1) kept aside",
        "notes.txt: unrecognised file name",
        "7 files read, 1 chunk ok, 6 problems",
    };
    EXPECT_EQ(lines_of(run.out), expected);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(snapshot(chunks), before); // the game's load_chunk would have moved two of them
}

TEST_F(WorldTool, CheckCountsOutOfRangeBytesPerValue) {
    Chunk chunk = generate_chunk({0, 0});
    Tile odd = tree_tile;
    odd.type = static_cast<TileType>(200);
    odd.interactable = 2;
    odd.interaction = static_cast<InteractionKind>(9);
    for (int64_t ly = 0; ly < 3; ly++)
        set_chunk_tile(chunk, odd, 0, ly);
    odd.type = static_cast<TileType>(3);
    set_chunk_tile(chunk, odd, 1, 0);
    save(chunk);

    CheckResult result;
    std::string error;
    ASSERT_TRUE(check_world("data/worlds/test_world", result, error, nullptr)) << error;
    const std::vector<std::string> expected = {
        "0_0.chunk: 4 tiles with a type byte outside 0 ... 2: 3 (1 tile), 200 (3 tiles)",
        "0_0.chunk: 4 tiles with an interactable byte outside 0 ... 1: 2 (4 tiles)",
        "0_0.chunk: 4 tiles with an interaction byte outside 0 ... 1: 9 (4 tiles)",
    };
    EXPECT_EQ(result.problems, expected);
    EXPECT_EQ(result.chunks_ok, 0u);
}

TEST_F(WorldTool, CheckPassesASoundWorldInTheDefaultDirectory) {
    for (Vec2i pos : {Vec2i{0, 0}, Vec2i{-1, 0}, Vec2i{0, -1}})
        save(generate_chunk(pos));

    const ToolRun run = run_tool({"check"});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "3 files read, 3 chunks ok, 0 problems\n");
    EXPECT_EQ(run.err, "");
}

// A count on the error output would clutter logs and pipes, so only a terminal gets one.
TEST_F(WorldTool, ProgressGoesOnlyWhereItIsAsked) {
    for (int i = 0; i < 1000; i++)
        write_bytes(chunks / ("junk" + std::to_string(i)), {});

    const ToolRun run = run_tool({"check"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");

    FILE* progress = std::tmpfile();
    ASSERT_NE(progress, nullptr);
    CheckResult result;
    std::string error;
    ASSERT_TRUE(check_world("data/worlds/test_world", result, error, progress));
    std::rewind(progress);
    char buf[4096] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, progress);
    std::fclose(progress);
    const std::string shown(buf, n);
    EXPECT_NE(shown.find("reading chunk files: 500 of 1000"), std::string::npos) << shown;
    EXPECT_EQ(shown.back(), '\r'); // the count is wiped, not left for the next line to overwrite
}

// A game holds its world's lock for as long as it runs; its temporaries then are saves in flight.
// Only a regular file under the lock's name counts: the probe follows no link (the file it points
// to may be anyone's, held for anything) and never waits on a FIFO for a writer.
TEST_F(WorldTool, AWorldInUseIsSaidToBeAndItsSavesAreNotDamage) {
    save(generate_chunk({0, 0}));
    write_bytes(chunks / "0_0.tmp-0badf00d", std::vector<uint8_t>(100, 0));
    const fs::path lock = "data/worlds/test_world/lock";
    const fs::path elsewhere = "held-elsewhere";
    enum class Lock { NONE, FREE, HELD, LINK_TO_HELD, FIFO };
    struct Case {
        const char* what;
        Lock lock;
        std::vector<std::string> extra_files;
        int status;
        std::vector<std::string> lines;
    };
    const std::vector<std::string> in_use = {
        "data/worlds/test_world is open in a game: 1 temporary file is its save in progress, "
        "not a problem",
        "2 files read, 1 chunk ok, 0 problems"};
    const std::vector<std::string> not_in_use = {
        "0_0.tmp-0badf00d: leftover temporary file of a write that did not finish",
        "2 files read, 1 chunk ok, 1 problem"};
    const Case cases[] = {
        {"held", Lock::HELD, {}, 0, in_use},
        {"held, with an older game's bare .tmp",
         Lock::HELD,
         {"1_0.tmp"},
         1,
         {"data/worlds/test_world is open in a game: 1 temporary file is its save in progress, "
          "not a problem",
          "1_0.tmp: leftover temporary file of a write that did not finish",
          "3 files read, 1 chunk ok, 1 problem"}},
        {"a lock file no game holds", Lock::FREE, {}, 1, not_in_use},
        {"no lock file", Lock::NONE, {}, 1, not_in_use},
        {"a link to a file another process holds", Lock::LINK_TO_HELD, {}, 1, not_in_use},
        {"a FIFO", Lock::FIFO, {}, 1, not_in_use},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(lock);
        for (const std::string& name : c.extra_files)
            write_bytes(chunks / name, {});
        int fd = -1;
        switch (c.lock) {
        case Lock::NONE:
            break;
        case Lock::FREE:
        case Lock::HELD:
            fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            break;
        case Lock::LINK_TO_HELD:
            fd = ::open(elsewhere.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            fs::create_symlink(fs::absolute(elsewhere), lock);
            break;
        case Lock::FIFO:
            ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0);
            break;
        }
        if (c.lock == Lock::HELD || c.lock == Lock::LINK_TO_HELD) {
            ASSERT_GE(fd, 0);
            // Another open file, as a game's is: the tool's probe conflicts with it.
            ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        }
        const auto before = files_in("data/worlds/test_world");
        const auto chunks_before = snapshot(chunks);

        const ToolRun check = run_tool({"check"});
        EXPECT_EQ(check.status, c.status);
        EXPECT_EQ(lines_of(check.out), c.lines);
        EXPECT_EQ(check.err, "");

        const ToolRun map = run_tool({"map", "-o", "map.png"});
        EXPECT_EQ(map.status, 0) << map.err;
        EXPECT_EQ(map.out.find("open in a game") != std::string::npos, c.lock == Lock::HELD)
            << map.out;

        EXPECT_EQ(entry_kind(lock) != "none", c.lock != Lock::NONE); // never created
        EXPECT_EQ(files_in("data/worlds/test_world"), before);
        EXPECT_EQ(snapshot(chunks), chunks_before);
        if (fd >= 0) ::close(fd);
        for (const std::string& name : c.extra_files)
            fs::remove(chunks / name);
    }
}

// The lock is asked before the chunks are listed, so a temporary the listing shows belongs to a
// game that had the world open when the check began; and again after, for a game started while
// the directory was read. inotify records the order the two are opened in.
TEST_F(WorldTool, CheckAsksForTheLockBeforeAndAfterListing) {
    // Written here, not by the writer, whose own opens of the directory would be recorded too.
    uint8_t image[CHUNK_FILE_SIZE];
    encode_chunk(generate_chunk({0, 0}), image);
    write_bytes(chunks / "0_0.chunk", {image, image + sizeof image});
    write_bytes("data/worlds/test_world/lock", {});
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, "data/worlds/test_world", IN_OPEN), 0);

    CheckResult result;
    std::string error;
    ASSERT_TRUE(check_world("data/worlds/test_world", result, error, nullptr)) << error;

    std::vector<std::string> opened;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
            if (event->len > 0) opened.emplace_back(event->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    EXPECT_EQ(opened, (std::vector<std::string>{"lock", "chunks", "lock"}));
}

// Whatever the directory listed but is gone when its turn comes (a game's save renamed into place,
// a file removed) is skipped: it is no problem, and was not read. The progress stream is where
// the check lets the test act, after the 250th file.
TEST_F(WorldTool, AnEntryGoneSinceTheListingIsSkipped) {
    uint8_t image[CHUNK_FILE_SIZE];
    for (int64_t x = 0; x < 996; x++) {
        encode_chunk(generate_chunk({x, 0}), image);
        write_bytes(chunks / (std::to_string(x) + "_0.chunk"), {image, image + sizeof image});
    }
    const std::vector<std::string> going = {"300_1.chunk", "301_1.tmp-0badf00d", "302_1.damaged-1",
                                            "zz-notes.txt"};
    struct Case {
        const char* what;
        bool held; // by a game that finishes its save and exits while the check runs
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"no game", false, {"996 files read, 996 chunks ok, 0 problems"}},
        {"a game that exits",
         true,
         {"data/worlds/test_world is open in a game: 0 temporary files are its saves in "
          "progress, not problems",
          "996 files read, 996 chunks ok, 0 problems"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : going)
            write_bytes(chunks / name, {});
        int lock = -1;
        if (c.held) {
            lock = ::open("data/worlds/test_world/lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        }
        struct Scene {
            const std::vector<std::string>* going;
            int* lock;
            bool done = false;
        } scene{&going, &lock};
        cookie_io_functions_t io = {};
        io.write = [](void* cookie, const char*, size_t size) -> ssize_t {
            auto& s = *static_cast<Scene*>(cookie);
            if (!s.done) {
                for (const std::string& name : *s.going)
                    fs::remove(chunks / name);
                if (*s.lock >= 0) ::close(*s.lock);
                *s.lock = -1;
                s.done = true;
            }
            return static_cast<ssize_t>(size);
        };
        FILE* progress = ::fopencookie(&scene, "w", io);
        ASSERT_NE(progress, nullptr);

        CheckResult result;
        std::string error;
        ASSERT_TRUE(check_world("data/worlds/test_world", result, error, progress)) << error;
        std::fclose(progress);

        EXPECT_TRUE(scene.done);
        std::vector<std::string> shown;
        if (result.in_use) shown.push_back(in_use_note("data/worlds/test_world", result));
        shown.insert(shown.end(), result.problems.begin(), result.problems.end());
        shown.push_back(check_summary(result));
        EXPECT_EQ(shown, c.lines);
        if (lock >= 0) ::close(lock);
    }
}

// A count and its noun agree in every line the tool prints.
TEST_F(WorldTool, OneIsSingularAndTwoPlural) {
    struct Case {
        std::vector<Vec2i> chunks;
        std::string check, map;
    };
    const Case cases[] = {
        {{{0, 0}},
         "1 file read, 1 chunk ok, 0 problems",
         "chunks (0, 0) to (0, 0): 1 x 1 chunk, 1 drawn, 0 damaged, 0 without a file"},
        {{{0, 0}, {1, 0}},
         "2 files read, 2 chunks ok, 0 problems",
         "chunks (0, 0) to (1, 0): 2 x 1 chunks, 2 drawn, 0 damaged, 0 without a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.check);
        for (Vec2i pos : c.chunks)
            save(generate_chunk(pos));
        EXPECT_EQ(lines_of(run_tool({"check"}).out), std::vector<std::string>{c.check});
        const ToolRun map = run_tool({"map", "-o", "map.png"});
        ASSERT_EQ(map.status, 0) << map.err;
        EXPECT_EQ(lines_of(map.out).at(0), c.map);
    }
}

// ---- map --------------------------------------------------------------------------------------

TEST_F(WorldTool, MapDrawsEveryChunkInTheBox) {
    build_damaged_world();
    const auto before = snapshot(chunks);

    const ToolRun run =
        run_tool({"map", "data/worlds/test_world", "-o", "map.png", "--scale", "2"});

    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> expected = {
        "chunks (-1, 0) to (2, 1): 4 x 2 chunks, 3 drawn, 2 damaged, 3 without a file",
        "wrote map.png: 256 x 128 pixels, 2 pixels per tile",
    };
    EXPECT_EQ(lines_of(run.out), expected);
    EXPECT_EQ(snapshot(chunks), before);

    const Png png = read_png("map.png");
    ASSERT_EQ(png.width, 256);
    ASSERT_EQ(png.height, 128);

    const Rgba ground = {30, 30, 0, 255}, tree = {17, 87, 30, 255}, clear = {0, 0, 0, 0};
    const Rgba missing = {MAP_MISSING.r, MAP_MISSING.g, MAP_MISSING.b, MAP_MISSING.a};
    const Rgba damaged = {MAP_DAMAGED.r, MAP_DAMAGED.g, MAP_DAMAGED.b, MAP_DAMAGED.a};
    struct Case {
        Vec2i chunk, local;
        Rgba colour;
    };
    const Case cases[] = {
        {{0, 0}, {0, 0}, ground},         // a tile's stored colour
        {{0, 0}, {16, 16}, tree},         // the tree
        {{0, 0}, {3, 4}, clear},          // NOTHING
        {{1, 0}, {5, 6}, {1, 2, 3, 255}}, // an unknown type is still drawn, as the game does
        {{-1, 1}, {16, 16}, tree},        // placed by its name, not the coordinates it holds
        {{-1, 0}, {0, 0}, missing},       // no file at all
        {{2, 0}, {31, 31}, missing},      // the far corner of the box
        {{0, 1}, {9, 9}, missing},        // only a .tmp
        {{1, 1}, {0, 0}, damaged},        // short
        {{2, 1}, {31, 31}, damaged},      // only kept aside
    };
    for (const Case& c : cases) {
        const int64_t x = ((c.chunk.x + 1) * 32 + c.local.x) * 2;
        const int64_t y = (c.chunk.y * 32 + c.local.y) * 2;
        SCOPED_TRACE("chunk " + pos_text(c.chunk) + " tile " + pos_text(c.local));
        EXPECT_EQ(png.at(x, y), c.colour);
        EXPECT_EQ(png.at(x + 1, y + 1), c.colour); // the whole 2 x 2 block
    }
    EXPECT_EQ(png.at((32 + 17) * 2, 16 * 2), ground); // beside the tree: a tile is one block
}

TEST_F(WorldTool, MapRefusesImagesTooLargeToBeOfUse) {
    MapImage image;
    std::string error;
    EXPECT_FALSE(draw_world_map("data/worlds/test_world", 1, image, error, nullptr));
    EXPECT_NE(error.find("no chunk files"), std::string::npos) << error;

    struct Case {
        std::vector<std::string> names;
        int scale;
    };
    const Case cases[] = {
        {{"0_0.chunk", "1024_0.chunk"}, 1},      // too wide
        {{"0_0.chunk", "0_64.chunk"}, 16},       // too tall when scaled
        {{"0_0.chunk", "300_300.damaged-1"}, 1}, // too many pixels
        {{"-9223372036854775808_0.chunk", "9223372036854775807_0.chunk"}, 1}, // no int64 holds it
    };
    for (const Case& c : cases) {
        fs::remove_all(chunks);
        fs::create_directories(chunks);
        for (const std::string& name : c.names)
            write_bytes(chunks / name, {});
        SCOPED_TRACE(c.names.back());
        EXPECT_FALSE(draw_world_map("data/worlds/test_world", c.scale, image, error, nullptr));
        EXPECT_NE(error.find("would be"), std::string::npos) << error;
        EXPECT_TRUE(image.rgba.empty());
    }

    const ToolRun run = run_tool({"map", "-o", "big.png"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("-9223372036854775808"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists("big.png"));
}

// The game and the tool agree on what is not a chunk file: check calls it not a regular file,
// map draws it as damaged, and the game's own load keeps it aside rather than read through it.
TEST_F(WorldTool, SpecialEntriesAreNotChunksToTheToolOrTheGame) {
    save(generate_chunk({0, 0}));
    fs::rename(chunks / "0_0.chunk", SOUND_OUTSIDE);
    for (const SpecialEntry& c : SPECIAL_ENTRIES) {
        SCOPED_TRACE(c.what);
        fs::remove_all(chunks);
        fs::create_directories(chunks);
        c.make(chunks / "0_0.chunk");

        const ToolRun check = run_tool({"check"});
        EXPECT_EQ(check.status, 1);
        EXPECT_EQ(lines_of(check.out), (std::vector<std::string>{"0_0.chunk: not a regular file",
                                                                 "1 file read, 0 chunks ok, "
                                                                 "1 problem"}));
        const ToolRun map = run_tool({"map", "-o", "map.png"});
        EXPECT_EQ(map.status, 0) << map.err;
        EXPECT_NE(map.out.find("0 drawn, 1 damaged"), std::string::npos) << map.out;

        CapturedOutput captured;
        load_chunk({0, 0}, world);
        ASSERT_TRUE(wait_saved_and_said(world));
        const std::string err = captured.take();
        EXPECT_NE(err.find("is damaged (not a regular file)"), std::string::npos) << err;
        EXPECT_TRUE(fs::exists(fs::symlink_status(chunks / "0_0.damaged-1")));
    }
}

// ---- Arguments and errors ---------------------------------------------------------------------

TEST_F(WorldTool, BadArgumentsAndMissingPlacesAreRefused) {
    save(generate_chunk({0, 0}));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{}, 2, "no command"},
        {{"draw"}, 2, "unknown command 'draw'"},
        {{"check", "--fast"}, 2, "unknown option '--fast'"},
        {{"check", "a", "b"}, 2, "unexpected argument 'b'"},
        {{"check", "no/such/world"}, 2, "no world directory no/such/world"},
        {{"check", "data/worlds"}, 2, "data/worlds has no chunks directory"},
        {{"map"}, 2, "no output file"},
        {{"map", "-o"}, 2, "-o needs a value"},
        {{"map", "-o", "m.png", "--scale", "abc"}, 2, "--scale 'abc' is not a whole number"},
        {{"map", "-o", "m.png", "--scale", "0"}, 2, "--scale '0'"},
        {{"map", "-o", "m.png", "--scale=17"}, 2, "--scale '17'"},
        {{"map", "-o", "m.png", "--scale", "2x"}, 2, "--scale '2x'"},
        {{"map", "-o", "m.png", "--zoom", "2"}, 2, "unknown option '--zoom'"},
        {{"map", "no/such/world", "-o", "m.png"}, 2, "no world directory"},
        {{"map", "-o", "no/such/dir/m.png"}, 1, "cannot write no/such/dir/m.png"},
        {{"map", "-o", "data"}, 1, "cannot write data: it is a directory"},
        {{"map", "-o", "data/worlds/test_world/chunks/m.png"},
         1,
         "it is inside the world's chunks directory"},
        {{"map", "-o", "data/worlds/test_world/chunks/0_0.chunk"}, 1, "the name of a chunk file"},
        {{"map", "-o", "0_1.tmp"}, 1, "cannot write 0_1.tmp: that is the name of a chunk file"},
    };
    const auto chunks_before = snapshot(chunks);
    for (const Case& c : cases) {
        const ToolRun run = run_tool(c.args);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_FALSE(fs::exists("m.png"));
    EXPECT_EQ(snapshot(chunks), chunks_before);
    EXPECT_FALSE(fs::exists("0_1.tmp"));
}

TEST_F(WorldTool, HelpShowsUsageAndAnExample) {
    const std::vector<std::vector<std::string>> cases = {
        {"--help"}, {"check", "--help"}, {"map", "--help"}, {"map", "-o", "x.png", "-h"}};
    for (const auto& args : cases) {
        const ToolRun run = run_tool(args);
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.out.starts_with("Usage: tessan-world")) << run.out;
        EXPECT_NE(run.out.find("Example:\n  tessan-world "), std::string::npos);
        EXPECT_EQ(run.err, "");
    }
}

// ---- File names -------------------------------------------------------------------------------

// Only names the game itself builds count; anything else would never be opened by it.
TEST(ChunkFileNames, OnlyTheGamesOwnNamesAreRecognised) {
    struct Case {
        const char* name;
        ChunkFileKind kind;
        Vec2i pos;
        int n;
    };
    const auto U = ChunkFileKind::UNKNOWN;
    const Case cases[] = {
        {"0_0.chunk", ChunkFileKind::CHUNK, {0, 0}, 0},
        {"-3_12.chunk", ChunkFileKind::CHUNK, {-3, 12}, 0},
        {"-9223372036854775808_9223372036854775807.chunk",
         ChunkFileKind::CHUNK,
         {INT64_MIN, INT64_MAX},
         0},
        {"4_-5.tmp", ChunkFileKind::TEMP, {4, -5}, 0},
        {"4_-5.tmp-09afbc12", ChunkFileKind::TEMP, {4, -5}, 0},
        {"4_-5.tmp-09AFBC12", U, {}, 0},
        {"4_-5.tmp-09afbc1", U, {}, 0},
        {"4_-5.tmp-", U, {}, 0},
        {"1_2.damaged-12", ChunkFileKind::DAMAGED, {1, 2}, 12},
        {"01_2.chunk", U, {}, 0},
        {"-0_2.chunk", U, {}, 0},
        {"+1_2.chunk", U, {}, 0},
        {"9223372036854775808_0.chunk", U, {}, 0},
        {"1_2.damaged-0", U, {}, 0},
        {"1_2.damaged-", U, {}, 0},
        {"1_2.chunk.tmp", U, {}, 0},
        {"1_2_3.chunk", U, {}, 0},
        {"1 _2.chunk", U, {}, 0},
        {"_2.chunk", U, {}, 0},
        {"1_2", U, {}, 0},
    };
    for (const Case& c : cases) {
        const ChunkFileName parsed = parse_chunk_file_name(c.name);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parsed.kind, c.kind);
        if (c.kind == U) continue;
        EXPECT_EQ(parsed.pos, c.pos);
        EXPECT_EQ(parsed.damaged_n, c.n);
    }
}
