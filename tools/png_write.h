// Writes 8-bit RGBA images as PNG files; shared by the tools that produce game assets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace game {

// rgba holds width * height pixels, row by row from the top, 4 bytes each (R, G, B, A).
// The file is written beside path under a fresh temporary name and renamed into place, so on
// failure an existing file at path is left as it was and nothing partial remains. Returns false and
// sets error to a message naming the path when the arguments are bad or the file cannot be written.
// Output depends only on the pixels (no timestamps), so a tool rerun gives the same bytes.
bool write_png_rgba(const std::string& path, int width, int height,
                    const std::vector<uint8_t>& rgba, std::string& error);

} // namespace game
