// A fresh, empty directory under the system's temporary directory, for tests with or without
// GoogleTest; the caller removes it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

// TMPDIR/PREFIX-XXXXXX, made; empty when it could not be.
inline std::string make_temp_dir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    return ::mkdtemp(pattern.data()) == nullptr ? std::string() : pattern;
}
