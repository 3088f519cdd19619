// Files for tests: a fresh, empty working directory for each test, since the game works relative
// to it, and the test world's directories or the test world opened there; a directory made
// read-only; reading, writing and
// listing files; the special entries a chunk's name may hold.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "captured_output.h"
#include "game/world.h"
#include "private_mounts.h"
#include "temp_path.h"
#include "test_world.h"
#include "writer_wait.h"

namespace fs = std::filesystem;

// A missing file reads as no bytes.
inline std::vector<uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}
// The names in a directory, sorted.
inline std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The kind of a directory entry, and a link's target, without following it.
inline std::string entry_kind(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) return "none";
    if (fs::is_symlink(st)) return "symlink to " + fs::read_symlink(path, ec).string();
    if (fs::is_directory(st)) return "directory";
    if (fs::is_fifo(st)) return "fifo";
    if (fs::is_regular_file(st)) return "file";
    return "other";
}

// Runs each test in a fresh, empty working directory, removed afterwards.
class InTempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = fs::current_path();
        dir_ = make_temp_dir("tessan-test");
        ASSERT_FALSE(dir_.empty());
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(previous_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // data/worlds/test_world with its chunks directory, as startup leaves it.
    static void make_world_dirs() { fs::create_directories("data/worlds/test_world/chunks"); }

    fs::path previous_;
    fs::path dir_;
};

// The test world's directories in the fresh working directory, and `world` over them with its
// writer started, as a game opening them afresh finds it, but without the lock create_world takes.
class InWorldDirs : public InTempDir {
  protected:
    void SetUp() override {
        InTempDir::SetUp();
        make_world_dirs();
        world = world_at(TEST_WORLD_DIR);
    }
    void TearDown() override {
        world.writer.reset(); // no save lands after the directory is left
        InTempDir::TearDown();
    }

    game::World world;
};

// The test world opened by create_world in the fresh working directory, with its writer, as
// startup opens it. Named so as not to hide the game's own world.
class InTestWorld : public InTempDir {
  protected:
    void SetUp() override {
        InTempDir::SetUp();
        fs::create_directories("data/worlds");
        startup_output = stdout_of([&] { test_world = game::create_world("test_world"); });
        game::start_saving_in_background(test_world);
    }
    void TearDown() override {
        test_world.writer.reset(); // no save lands after the directory is left
        InTempDir::TearDown();
    }

    game::World test_world;
    std::string startup_output; // what opening it printed
};

// Makes a directory read-only for as long as it lives: a read-only bind mount when root (whom
// permission bits do not stop), in the program's private mounts, else the permission bits. ok() is
// false when neither works here.
class ReadOnlyDir {
  public:
    explicit ReadOnlyDir(const fs::path& dir) : dir_(dir) {
        if (::geteuid() == 0) {
            if (!mounts_are_private()) return;
            if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
            mounted_ = true;
            ok_ = ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                          nullptr) == 0;
        } else {
            ok_ = ::chmod(dir.c_str(), 0555) == 0;
        }
    }
    ~ReadOnlyDir() { undo(); }
    ReadOnlyDir(const ReadOnlyDir&) = delete;
    ReadOnlyDir& operator=(const ReadOnlyDir&) = delete;

    bool ok() const { return ok_; }
    void undo() {
        if (mounted_) ::umount(dir_.c_str());
        if (ok_ && !mounted_) ::chmod(dir_.c_str(), 0755);
        mounted_ = ok_ = false;
    }

  private:
    fs::path dir_;
    bool mounted_ = false;
    bool ok_ = false;
};

// Entries under a chunk's name that are no regular file, each made at `at` in the working
// directory. The symlinks point outside the world: at SOUND_OUTSIDE, which a test may fill with
// a sound chunk, or at NEVER_MADE, which must never come to exist.
inline const fs::path SOUND_OUTSIDE = "outside.chunk";
inline const fs::path NEVER_MADE = "created.chunk";
struct SpecialEntry {
    const char* what;
    void (*make)(const fs::path& at);
};
inline const SpecialEntry SPECIAL_ENTRIES[] = {
    {"directory", [](const fs::path& at) { fs::create_directory(at); }},
    {"fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
    {"symlink to a sound chunk outside the world",
     [](const fs::path& at) { fs::create_symlink(fs::absolute(SOUND_OUTSIDE), at); }},
    {"dangling symlink",
     [](const fs::path& at) { fs::create_symlink(fs::absolute(NEVER_MADE), at); }},
    {"symlink to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
};
