// Must not compile under Clang's thread-safety analysis: a guarded field read and a condition
// waited on without the mutex. Were the annotations of game/mutex.h ever to go quiet (a macro
// expanding to nothing, the warning dropped), the chunk writer's locking would pass unchecked.
#include "game/mutex.h"

namespace {

struct Shared {
    game::Mutex mutex;
    game::CondVar changed;
    int count GUARDED_BY(mutex) = 0;
};

int read_locked(Shared& shared) {
    game::MutexLock lock(shared.mutex);
    return shared.count;
}

int read_unlocked(Shared& shared) {
    return shared.count;
}

void wait_unlocked(Shared& shared) {
    shared.changed.wait(shared.mutex);
}

} // namespace

int main() {
    Shared shared;
    wait_unlocked(shared);
    return read_locked(shared) + read_unlocked(shared);
}
