// Plays one scripted session of the game itself, startup to shutdown, in the current directory:
// the crash-state explorer records its system calls under strace. The scripted platform supplies
// the keys and the clock; everything else is the game's own code.
//
// crash_session startup | walk | plant_collect | disk_full | close_pending
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "game/game.h"
#include "platform_test.h"

namespace {

// Each frame long enough that a step's cooldown is over by the next one.
constexpr float FRAME_SECONDS = 0.25f;
// Real time per frame, so a writer on another thread interleaves with the frames as it would
// at 60 frames a second; longer while the disk is full, so it meets the full disk.
constexpr useconds_t FRAME_PAUSE_US = 5'000, FULL_DISK_PAUSE_US = 100'000;
// A full disk: no file may grow past one page, so a chunk file's write stops part way.
constexpr rlim_t FULL_DISK_BYTES = 4096;

enum class Disk { AS_IS, FULL, CLEARS };

struct Frame {
    std::vector<int> keys; // held for this frame only
    Disk disk = Disk::AS_IS;
};

std::vector<Frame> script;
rlimit normal_limit;
bool disk_full = false;

std::vector<Frame> repeat(int key, int n) {
    return std::vector<Frame>(static_cast<size_t>(n), Frame{{key}});
}

// One session per thing a power cut could interrupt: the first saves of a new world, chunks
// streamed in and out across a chunk border, tiles changed by the player, saves failing on a
// full disk and succeeding once it clears, and a close straight after changes.
bool make_script(const std::string& name) {
    if (name == "startup") {
        script = {Frame{}};
    } else if (name == "walk") {
        script = repeat(KEY_D, 24); // from tile (10, 10) to (34, 10), into chunk (1, 0)
        script.push_back({});
    } else if (name == "plant_collect") {
        script = {{{KEY_SPACE}}, {{KEY_A}}, {{KEY_RIGHT}}, {{KEY_SPACE}}, {{KEY_D}},
                  {{KEY_LEFT}},  {}};
    } else if (name == "disk_full") {
        script = {{{KEY_SPACE}, Disk::FULL},
                  {{KEY_A}, Disk::FULL},
                  {{KEY_SPACE}, Disk::FULL},
                  {{}, Disk::CLEARS},
                  {{KEY_S}},
                  {{KEY_SPACE}},
                  {}};
    } else if (name == "close_pending") {
        script = {{{KEY_SPACE}}, {{KEY_A}}, {{KEY_SPACE}}, {{KEY_A}}, {{KEY_SPACE}}};
    } else {
        return false;
    }
    return true;
}

void set_disk(Disk disk) {
    if (disk == Disk::AS_IS || (disk == Disk::FULL) == disk_full) return;
    rlimit limit = normal_limit;
    if (disk == Disk::FULL) limit.rlim_cur = FULL_DISK_BYTES;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::perror("setrlimit");
    disk_full = disk == Disk::FULL;
}

// Called before each frame with the frames finished so far.
void play(long frames) {
    test_release_all_keys();
    if (frames >= static_cast<long>(script.size())) {
        test_request_close();
        return;
    }
    const Frame& frame = script[static_cast<size_t>(frames)];
    set_disk(frame.disk);
    for (int key : frame.keys)
        test_key_down(key);
    ::usleep(disk_full ? FULL_DISK_PAUSE_US : FRAME_PAUSE_US);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 || !make_script(argv[1])) {
        std::fprintf(stderr, "usage: crash_session startup|walk|plant_collect|disk_full|"
                             "close_pending\n");
        return 2;
    }
    // A write past the limit fails with EFBIG instead of killing the game.
    std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &normal_limit);
    test_set_frame_time(FRAME_SECONDS);
    test_set_loop_script(play);
    return game::main();
}
