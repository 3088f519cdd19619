#include "png_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <png.h>

namespace game {

namespace {

void on_png_error(png_structp png, png_const_charp message) {
    *static_cast<std::string*>(png_get_error_ptr(png)) = message;
    png_longjmp(png, 1);
}

// Warnings never make the image wrong, and a tool's output should stay quiet.
void on_png_warning(png_structp, png_const_charp) {}

// Kept apart from write_png_rgba so that libpng's longjmp crosses no frame with C++ objects
// still to be destroyed.
bool encode(FILE* file, int width, int height, const std::vector<png_bytep>& rows,
            std::string& error) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, on_png_error, on_png_warning);
    if (png == nullptr) {
        error = "cannot start libpng";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        error = "cannot start libpng";
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_compression_level(png, 9);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, const_cast<png_bytepp>(rows.data()));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

bool write_png_rgba(const std::string& path, int width, int height,
                    const std::vector<uint8_t>& rgba, std::string& error) {
    // libpng's own complaint about a size it refuses is just "Invalid IHDR data".
    if (width <= 0 || height <= 0 || width > PNG_USER_WIDTH_MAX || height > PNG_USER_HEIGHT_MAX) {
        error = path + ": cannot write a " + std::to_string(width) + "x" + std::to_string(height) +
                " image; each side must be 1 to " +
                std::to_string(std::min(PNG_USER_WIDTH_MAX, PNG_USER_HEIGHT_MAX));
        return false;
    }
    const size_t stride = static_cast<size_t>(width) * 4;
    if (rgba.size() != stride * static_cast<size_t>(height)) {
        error = path + ": " + std::to_string(rgba.size()) + " bytes of pixels for a " +
                std::to_string(width) + "x" + std::to_string(height) + " RGBA image";
        return false;
    }

    // libpng only reads the rows; its API just lacks const.
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    for (size_t y = 0; y < rows.size(); y++) {
        rows[y] = const_cast<png_bytep>(rgba.data() + y * stride);
    }

    // The rename below would put a plain file in place of a device or pipe.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        error = "cannot write " + path + ": not a regular file";
        return false;
    }

    // A temporary of its own, created exclusively: never an existing entry, a link or a name
    // another program (the game's X_Y.tmp-...) uses.
    std::string temp = path + ".png-write-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // mkostemp makes it 0600; give the image the mode a plain create would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::close(fd);
        std::remove(temp.c_str());
        return false;
    }
    errno = 0;
    std::string reason;
    bool ok = encode(file, width, height, rows, reason);
    if (!ok) {
        // libpng's own message for a failed fwrite is just "Write Error".
        if (errno != 0) reason += std::string(" (") + std::strerror(errno) + ")";
    } else if (std::fflush(file) != 0) {
        // A full disk may only show when the buffered tail is flushed.
        reason = std::strerror(errno);
        ok = false;
    }
    if (std::fclose(file) != 0 && ok) {
        reason = std::strerror(errno);
        ok = false;
    }
    if (!ok) {
        error = "cannot write " + path + ": " + reason;
        std::remove(temp.c_str());
        return false;
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

} // namespace game
