// The lock that keeps a world to one game: an flock on WORLD_DIR/lock, which the system drops when
// the game ends however it ends, so no stale lock is ever left; and the probe tessan-world makes to
// tell whether a game has a world open. Prints nothing: game/world says what each outcome means.
//
// The steps, under a short flock on the world directory itself, so two games starting together
// never move each other's lock: an entry under the name that is not a regular file (a directory,
// a FIFO, a link) is never followed and is moved aside as lock.damaged-N; then the lock file is
// opened (made when missing) and locked, and kept only while the name still points to it. The game
// that holds the lock writes "saving" into it while it waits for its last saves, so a game started
// meanwhile can say why the world is busy.
#pragma once

#include <cstdint>
#include <string>

namespace game {

enum class LockStatus : uint8_t {
    LOCKED,      // this process holds the world
    BUSY,        // another process holds it
    BUSY_SAVING, // another process holds it and is finishing its saves before it exits
    FAILED,      // the lock could not be taken; error says why
};

struct WorldLock {
    LockStatus status = LockStatus::FAILED;
    int error = 0;
    std::string kept_aside; // where an odd entry under the lock's name went, when one did
};

// Takes an exclusive lock on WORLD_DIR/lock for the rest of the process. Locking a world this
// process already holds succeeds again. A lock another process holds is tried again for 0.1 s
// before the world counts as busy. Main thread only.
WorldLock lock_world_dir(const std::string& world_dir);

// Whether a game holds WORLD_DIR/lock now, for tools that read a world. Only probes: opens the
// lock read-only, never creates it, and holds a shared lock only for an instant, which a game
// starting then waits out.
bool world_in_use(const std::string& world_dir);

// Marks a world this process holds as being saved before exit. Best effort: a lock opened
// read-only stays unmarked.
void mark_world_saving(const std::string& world_dir);

} // namespace game
