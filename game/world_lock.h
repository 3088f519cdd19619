// The lock that keeps a world to one game: an flock on WORLD_DIR/lock, which the system drops when
// the game ends however it ends, so no stale lock is ever left; and the probe tessan-world makes to
// tell whether a game has a world open. Prints nothing: game/world says what each outcome means.
//
// The steps, under an flock on the world directory itself, so two games starting together never
// move each other's lock: the entry under the lock's name is opened without following a link or
// blocking on a FIFO; anything but an empty regular file with one name (a directory, a FIFO, a
// link, a hard link to another file, a file with bytes in it) was not made by the game and is
// moved aside as lock.damaged-N, never written; a fresh lock is made when there is none; it is
// locked and kept only while the name still points to it. The lock file is never written: the
// game that holds it marks its exit wait with a byte-range lock on it, which needs no free space.
// Every wait is bounded: a lock another program keeps is given up after LOCK_PATIENCE.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace game {

enum class LockStatus : uint8_t {
    LOCKED,      // this process holds the world
    BUSY,        // another process holds it
    BUSY_SAVING, // another process holds it and is finishing its saves before it exits
    FAILED,      // the lock could not be taken; error says why (EWOULDBLOCK: not within patience)
};

struct WorldLock {
    LockStatus status = LockStatus::FAILED;
    int error = 0;
    std::string kept_aside;    // where an odd entry under the lock's name went, when one did
    const char* kept_why = ""; // what was odd about it
};

constexpr std::chrono::seconds LOCK_PATIENCE{3};

// Takes an exclusive lock on WORLD_DIR/lock for the rest of the process. Locking a world this
// process already holds succeeds again. A lock another process holds is tried again for 0.1 s
// before the world counts as busy. Main thread only.
WorldLock lock_world_dir(const std::string& world_dir);

// Whether a game holds WORLD_DIR/lock now, for tools that read a world. Only probes: opens the
// lock read-only, never creates it, and holds a shared lock only for an instant, which a game
// starting then waits out.
bool world_in_use(const std::string& world_dir);

// Marks a world this process holds as being saved before exit, for as long as the process lives.
void mark_world_saving(const std::string& world_dir);

// An exclusive flock on the directory at path (a link to one followed), tried for up to
// LOCK_PATIENCE; the descriptor that holds it (close it to let go), or -1 with errno set
// (EWOULDBLOCK when another kept it).
int lock_directory(const std::string& path);

} // namespace game
