#include "game/world_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
};
std::vector<HeldLock> held_locks;
} // namespace

// What older versions wrote into the lock during their exit wait: a lock holding it is theirs.
constexpr char OLD_SAVING_MARK[] = "saving\n";
// Never following a link, never blocking on a FIFO, never taking a terminal as the controlling one.
constexpr int OPEN_FLAGS = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
// The exit wait's mark: a shared byte-range lock on this one byte of the lock file, far past the
// end of the empty file, where a program that locks a file's records would not lock by chance
// ("TESS" read as a number, within the 31 bits every file system's locks reach). Only a lock of
// exactly that byte is the mark: one that covers more (a whole-file lock) is another program's.
// Open file description locks, so they belong to the descriptor, as the flock does, and no other
// lock of the process can drop them.
constexpr off_t SAVING_BYTE = 0x54455353;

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

// Tries a non-blocking flock until it is taken or `tries` ran out, pausing between tries.
static int flock_patiently(int fd, int op, int tries, std::chrono::milliseconds pause) {
    for (int t = 1;; t++) {
        if (flock_retrying(fd, op | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK || t >= tries) return -1;
        std::this_thread::sleep_for(pause);
    }
}

// tessan-world's probe holds a shared lock for an instant, a game holds the lock for its whole run:
// a lock still taken after these tries is another game's.
constexpr int BUSY_TRIES = 20;
constexpr std::chrono::milliseconds BUSY_RETRY{5};
// The world directory's flock is held only while a game opens its lock: milliseconds.
constexpr std::chrono::milliseconds DIR_RETRY{10};

int lock_directory(const std::string& path) {
    // A directory the player linked (a world moved to another disk) is followed, as the world's
    // other paths are; the entries in it that the game opens never are.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    const int tries = static_cast<int>(LOCK_PATIENCE / DIR_RETRY);
    if (flock_patiently(fd, LOCK_EX, tries, DIR_RETRY) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

static LockStatus busy_status(int fd) {
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = SAVING_BYTE;
    probe.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK &&
        probe.l_start == SAVING_BYTE && probe.l_len == 1)
        return LockStatus::BUSY_SAVING;
    return LockStatus::BUSY;
}

// What makes an entry under the lock's name one the game did not make, or "" for a lock of its
// own: an empty regular file with one name (or one an older version marked).
static const char* odd_lock(int fd, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    if (st.st_nlink != 1) return "has another name too";
    if (st.st_size == 0) return "";
    char text[sizeof OLD_SAVING_MARK] = {};
    if (st.st_size == static_cast<off_t>(sizeof OLD_SAVING_MARK - 1) &&
        ::pread(fd, text, sizeof text - 1, 0) == st.st_size &&
        std::strcmp(text, OLD_SAVING_MARK) == 0)
        return "";
    return "has bytes the game never writes";
}

// Under the directory's flock: opens the lock, making it when there is none, or moves an odd
// entry aside and makes a fresh one. Returns the descriptor, or -1 with lock.error set.
static int open_own_lock(const std::string& path, WorldLock& lock) {
    constexpr int ATTEMPTS = 4; // a hostile program may put an entry back between the steps
    for (int attempt = 0; attempt < ATTEMPTS; attempt++) {
        int fd = ::open(path.c_str(), O_RDWR | OPEN_FLAGS);
        // A world that may not be written can still be locked through an existing lock file.
        if (fd < 0 && (errno == EACCES || errno == EROFS))
            fd = ::open(path.c_str(), O_RDONLY | OPEN_FLAGS);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | OPEN_FLAGS, 0644);
            if (fd < 0 && errno == EEXIST) continue;
        }
        const char* why = "";
        struct stat st;
        if (fd >= 0) {
            if (::fstat(fd, &st) != 0) {
                lock.error = errno;
                ::close(fd);
                return -1;
            }
            why = odd_lock(fd, st);
            if (*why == '\0') return fd;
            ::close(fd);
        } else if (errno == ELOOP || errno == ENXIO || errno == EISDIR || errno == ENODEV ||
                   errno == EOPNOTSUPP) {
            why = "is not a regular file"; // a link, a socket, a FIFO, a device
        } else {
            lock.error = errno;
            return -1;
        }
        const KeptAside kept = keep_aside_as(path, path);
        if (!kept.ok) {
            lock.error = kept.error;
            return -1;
        }
        lock.kept_aside = kept.name;
        lock.kept_why = why;
    }
    lock.error = EAGAIN;
    return -1;
}

WorldLock lock_world_dir(const std::string& world_dir) {
    WorldLock lock;
    const std::string path = lock_path(world_dir);
    const int dir = lock_directory(world_dir);
    if (dir < 0) {
        lock.error = errno;
        return lock;
    }
    const int fd = open_own_lock(path, lock);
    ::close(dir); // drops the directory's flock: the lock's entry is settled
    if (fd < 0) return lock;

    struct stat st;
    if (::fstat(fd, &st) != 0) {
        lock.error = errno;
        ::close(fd);
        return lock;
    }
    for (const HeldLock& held : held_locks) {
        if (held.dev == st.st_dev && held.ino == st.st_ino) {
            ::close(fd);
            lock.status = LockStatus::LOCKED;
            return lock;
        }
    }
    if (flock_patiently(fd, LOCK_EX, BUSY_TRIES, BUSY_RETRY) != 0) {
        lock.error = errno;
        lock.status = errno == EWOULDBLOCK ? busy_status(fd) : LockStatus::FAILED;
        ::close(fd);
        return lock;
    }
    // Held only while the name still points to it: a lock moved away guards nothing.
    struct stat now;
    if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        ::close(fd);
        lock.error = EAGAIN;
        return lock;
    }
    held_locks.push_back({world_dir, st.st_dev, st.st_ino, fd});
    lock.status = LockStatus::LOCKED;
    lock.error = 0;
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
        if (held.world_dir != world_dir) continue;
        struct flock mark = {};
        mark.l_type = F_RDLCK; // a read lock, which a read-only descriptor may take too
        mark.l_whence = SEEK_SET;
        mark.l_start = SAVING_BYTE;
        mark.l_len = 1;
        if (::fcntl(held.fd, F_OFD_SETLK, &mark) != 0) {
            // Only another mark could conflict, and none is taken on a lock this process holds.
        }
    }
}

} // namespace game
