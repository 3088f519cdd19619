// Mounts a test makes (a small tmpfs, a read-only bind mount) live in a mount namespace of the
// test process's own, so the kernel drops them when the process ends, however it ends: a ctest
// timeout's SIGKILL leaves nothing mounted. A program whose tests mount registers PrivateMounts
// as a global test environment, and its tests mount only when mounts_are_private().
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <iterator>

inline bool& private_mounts_entered() {
    static bool entered = false;
    return entered;
}

inline bool mounts_are_private() {
    return private_mounts_entered();
}

// A namespace is the thread's that makes it, and the threads it starts later share it: entered
// before the first test, while the process has no other thread.
class PrivateMounts : public ::testing::Environment {
  public:
    void SetUp() override {
        namespace fs = std::filesystem;
        std::error_code ec;
        const auto threads =
            std::distance(fs::directory_iterator("/proc/self/task", ec), fs::directory_iterator());
        private_mounts_entered() =
            !ec && threads == 1 && ::unshare(CLONE_NEWNS) == 0 &&
            // Else mounts would still propagate to the namespace this one was copied from.
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }
};
