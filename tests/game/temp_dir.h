// Runs each test in a fresh, empty working directory, since the game works relative to it.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

class InTempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = fs::current_path();
        std::string pattern = (fs::temp_directory_path() / "tessan-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(previous_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // data/worlds/test_world with its chunks directory, as startup leaves it.
    static void make_world_dirs() { fs::create_directories("data/worlds/test_world/chunks"); }

    static std::vector<uint8_t> read_bytes(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    static std::vector<std::string> files_in(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The kind of a directory entry, and a link's target, without following it.
    static std::string entry_kind(const fs::path& path) {
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(path, ec);
        if (ec || !fs::exists(st)) return "none";
        if (fs::is_symlink(st)) return "symlink to " + fs::read_symlink(path, ec).string();
        if (fs::is_directory(st)) return "directory";
        if (fs::is_fifo(st)) return "fifo";
        if (fs::is_regular_file(st)) return "file";
        return "other";
    }

    fs::path previous_;
    fs::path dir_;
};

// Makes a directory read-only for as long as it lives: a read-only bind mount when root (whom
// permission bits do not stop), else the permission bits. ok() is false when neither works here.
class ReadOnlyDir {
  public:
    explicit ReadOnlyDir(const fs::path& dir) : dir_(dir) {
        if (::geteuid() == 0) {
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
