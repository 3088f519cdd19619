#include "game/world_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "game/chunk_file.h"

namespace game {

namespace {
struct HeldLock {
    std::string world_dir;
    dev_t dev;
    ino_t ino;
    int fd; // open for the life of the process: closing it would drop the lock
    bool writable;
};
std::vector<HeldLock> held_locks;
} // namespace

constexpr char SAVING_MARK[] = "saving\n";
// Never following a link, never blocking on a FIFO, never taking a terminal as the controlling one.
constexpr int OPEN_FLAGS = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

static std::string lock_path(const std::string& world_dir) {
    return world_dir + "/lock";
}

static int flock_retrying(int fd, int op) {
    int r;
    do {
        r = ::flock(fd, op);
    } while (r != 0 && errno == EINTR);
    return r;
}

// tessan-world's probe holds a shared lock for an instant, a game holds the lock for its whole run:
// a lock still taken after these tries is another game's.
constexpr int BUSY_TRIES = 20;
constexpr std::chrono::milliseconds BUSY_RETRY{5};

static int lock_exclusively(int fd) {
    for (int tries = 1;; tries++) {
        if (flock_retrying(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK || tries == BUSY_TRIES) return -1;
        std::this_thread::sleep_for(BUSY_RETRY);
    }
}

// What another game wrote into the lock it holds.
static LockStatus busy_status(int fd) {
    char text[sizeof SAVING_MARK] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    return n == static_cast<ssize_t>(sizeof SAVING_MARK - 1) && std::strcmp(text, SAVING_MARK) == 0
               ? LockStatus::BUSY_SAVING
               : LockStatus::BUSY;
}

// Under the directory's flock: moves anything but a regular file out of the lock's name.
static bool clear_odd_entry(const std::string& world_dir, const std::string& path,
                            WorldLock& lock) {
    const int dir = ::open(world_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        lock.error = errno;
        return false;
    }
    bool ok = true;
    if (flock_retrying(dir, LOCK_EX) != 0) {
        lock.error = errno;
        ok = false;
    } else if (struct stat st; ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        const KeptAside kept = keep_aside_as(path, path);
        if (kept.ok) {
            lock.kept_aside = kept.name;
        } else {
            lock.error = kept.error;
            ok = false;
        }
    }
    ::close(dir); // drops the directory's flock
    return ok;
}

WorldLock lock_world_dir(const std::string& world_dir) {
    WorldLock lock;
    const std::string path = lock_path(world_dir);
    // A few rounds: another game may move or replace the entry between the steps.
    constexpr int ROUNDS = 4;
    for (int round = 0; round < ROUNDS; round++) {
        if (!clear_odd_entry(world_dir, path, lock)) return lock;
        bool writable = true;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | OPEN_FLAGS, 0644);
        // A world that may not be written can still be locked through an existing lock file.
        if (fd < 0 && (errno == EACCES || errno == EROFS)) {
            writable = false;
            fd = ::open(path.c_str(), O_RDONLY | OPEN_FLAGS);
        }
        if (fd < 0) {
            lock.error = errno;
            if (errno == ELOOP || errno == EISDIR || errno == ENXIO) continue; // an odd entry again
            return lock;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            lock.error = errno;
            ::close(fd);
            return lock;
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(fd);
            lock.error = EINVAL;
            continue;
        }
        for (const HeldLock& held : held_locks) {
            if (held.dev == st.st_dev && held.ino == st.st_ino) {
                ::close(fd);
                lock.status = LockStatus::LOCKED;
                return lock;
            }
        }
        if (lock_exclusively(fd) != 0) {
            lock.error = errno;
            lock.status = errno == EWOULDBLOCK ? busy_status(fd) : LockStatus::FAILED;
            ::close(fd);
            return lock;
        }
        // Held only while the name still points to it: a lock moved away guards nothing.
        struct stat now;
        if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev ||
            now.st_ino != st.st_ino) {
            ::close(fd);
            lock.error = EAGAIN;
            continue;
        }
        if (writable && ::ftruncate(fd, 0) != 0) {
            // A mark left by a game that died stays; it is only read while the lock is held.
        }
        held_locks.push_back({world_dir, st.st_dev, st.st_ino, fd, writable});
        lock.status = LockStatus::LOCKED;
        lock.error = 0;
        return lock;
    }
    lock.status = LockStatus::FAILED;
    return lock;
}

bool world_in_use(const std::string& world_dir) {
    // Read-only and without creating it: a world no game has opened has no lock file, and a tool
    // changes no file. A game holds the lock exclusively, so even a shared one is refused then.
    const int fd = ::open(lock_path(world_dir).c_str(), O_RDONLY | OPEN_FLAGS);
    if (fd < 0) return false;
    struct stat st;
    const bool busy = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      flock_retrying(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd); // drops the shared lock at once, if it was taken
    return busy;
}

void mark_world_saving(const std::string& world_dir) {
    for (const HeldLock& held : held_locks) {
        if (held.world_dir != world_dir || !held.writable) continue;
        if (::pwrite(held.fd, SAVING_MARK, sizeof SAVING_MARK - 1, 0) < 0) {
            // Best effort: a game started meanwhile then says only that the world is busy.
        }
    }
}

} // namespace game
