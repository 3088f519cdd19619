// Plays one scripted session of the game itself, startup to shutdown, in the current directory:
// the crash-state explorer records its system calls under strace. The scripted platform supplies
// the keys and the clock; everything else is the game's own code.
//
// crash_session SESSION: startup | walk | plant_collect | disk_full | close_pending | short_chunk |
//                        long_chunk | odd_lock
// crash_session --prepare SESSION: lays down the world that SESSION starts from, durably, before it
//                                   is recorded (nothing for a session that starts from none)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "game/chunk_file.h"
#include "game/fd_io.h"
#include "game/game.h"
#include "game/world.h"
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
    } else if (name == "short_chunk" || name == "long_chunk" || name == "odd_lock") {
        script = {Frame{}}; // startup meets the world laid down for it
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
        // Closed once, as by one press of Escape: the game then waits for its saves. Asking again
        // while it waits would be the player quitting without them.
        static bool closed = false;
        if (!closed) test_request_close();
        closed = true;
        ::usleep(FRAME_PAUSE_US);
        return;
    }
    const Frame& frame = script[static_cast<size_t>(frames)];
    set_disk(frame.disk);
    for (int key : frame.keys)
        test_key_down(key);
    ::usleep(disk_full ? FULL_DISK_PAUSE_US : FRAME_PAUSE_US);
}

// ---- Worlds laid down before a session -------------------------------------------------------
//
// The entries the game keeps aside: the chunk under the player (0, 0) cut short or made longer, or
// a directory where the world's lock belongs. Each is synced to disk, as a world some earlier
// game left would be, since the explorer takes what the session found to be durable.

const std::string WORLD = "data/worlds/test_world";
const std::string CHUNKS = WORLD + "/chunks";

bool make_dirs(const std::string& leaf) {
    std::string path;
    for (size_t at = 0; at != std::string::npos;) {
        const size_t slash = leaf.find('/', at);
        path = leaf.substr(0, slash);
        at = slash == std::string::npos ? slash : slash + 1;
        if (::mkdir(path.c_str(), 0775) != 0 && errno != EEXIST) return false;
        const size_t up = path.rfind('/');
        if (!game::sync_directory(up == std::string::npos ? "." : path.substr(0, up)).ok)
            return false;
    }
    return true;
}

bool write_synced(const std::string& path, const std::vector<uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = game::write_all(fd, bytes.data(), bytes.size()) == 0 && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok && game::sync_directory(CHUNKS).ok;
}

// The bytes of chunk (0, 0) as the game would write it.
std::vector<uint8_t> chunk_bytes() {
    uint8_t image[game::CHUNK_FILE_SIZE];
    game::encode_chunk(game::generate_chunk({0, 0}), image);
    return {image, image + sizeof image};
}

// What each session must have kept aside.
const char* kept_aside_by(const std::string& name) {
    if (name == "short_chunk" || name == "long_chunk") return "chunks/0_0.damaged-1";
    if (name == "odd_lock") return "lock.damaged-1";
    return nullptr;
}

bool prepare(const std::string& name) {
    std::vector<uint8_t> bytes = chunk_bytes();
    if (name == "short_chunk") {
        bytes.resize(bytes.size() / 3);
        return make_dirs(CHUNKS) && write_synced(CHUNKS + "/0_0.chunk", bytes);
    }
    if (name == "long_chunk") {
        for (int i = 0; i < 5000; i++) // beyond the chunk, what a newer game might keep there
            bytes.push_back(static_cast<uint8_t>(i % 251));
        return make_dirs(CHUNKS) && write_synced(CHUNKS + "/0_0.chunk", bytes);
    }
    if (name == "odd_lock") return make_dirs(WORLD + "/lock");
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const bool preparing = argc == 3 && std::strcmp(argv[1], "--prepare") == 0;
    if ((argc != 2 && !preparing) || !make_script(argv[argc - 1])) {
        std::fprintf(stderr, "usage: crash_session [--prepare] startup|walk|plant_collect|"
                             "disk_full|close_pending|short_chunk|long_chunk|odd_lock\n");
        return 2;
    }
    const std::string name = argv[argc - 1];
    if (preparing) {
        if (prepare(name)) return 0;
        std::perror(("crash_session --prepare " + name).c_str());
        return 1;
    }
    // A write past the limit fails with EFBIG instead of killing the game.
    std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &normal_limit);
    test_set_frame_time(FRAME_SECONDS);
    test_set_loop_script(play);
    const int status = game::main();
    // A session that no longer meets what it was made for would pass for the wrong reason.
    struct stat st;
    const char* aside = kept_aside_by(name);
    if (aside != nullptr && ::lstat((WORLD + "/" + aside).c_str(), &st) != 0) {
        std::fprintf(stderr, "crash_session %s: nothing was kept aside as %s\n", name.c_str(),
                     aside);
        return 1;
    }
    return status;
}
