#include "game/math.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

namespace game {

Vector2 vec2i_to_vec2(Vec2i v) {
    return {static_cast<float>(v.x), static_cast<float>(v.y)};
}

static int64_t truncate_to_int32(float f) {
    if (std::isnan(f)) return 0;
    // Both bounds are exact in float; anything beyond them saturates instead of overflowing.
    if (f <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    if (f >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(f);
}

Vec2i vec2_to_vec2i(Vector2 v) {
    return {truncate_to_int32(v.x), truncate_to_int32(v.y)};
}

Vec2i world_pos_to_chunk_pos(Vector2 t) {
    const auto size = static_cast<float>(CHUNK_SIZE);
    return {static_cast<int64_t>(std::floor(t.x / size)),
            static_cast<int64_t>(std::floor(t.y / size))};
}

Vec2i get_local_chunk_pos(Vec2i t) {
    // CHUNK_SIZE is a power of two, so masking the two's-complement value is the floored modulo.
    static_assert((CHUNK_SIZE & (CHUNK_SIZE - 1)) == 0);
    return {t.x & (CHUNK_SIZE - 1), t.y & (CHUNK_SIZE - 1)};
}

std::string to_text(Vec2i v) {
    return "Vec2i{x = " + std::to_string(v.x) + ", y = " + std::to_string(v.y) + "}";
}

// Returns 0, or the errno of the write that failed.
static int write_line(int fd, std::string_view line) {
    std::string out;
    out.reserve(line.size() + 1);
    out.append(line);
    out.push_back('\n');
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

// Once: a console that went away (a closed pipe) would otherwise report every line after.
void print_line(std::string_view line) {
    static std::atomic<bool> reported{false};
    const int err = write_line(STDOUT_FILENO, line);
    if (err != 0 && !reported.exchange(true)) {
        write_line(STDERR_FILENO, std::string("Could not write to standard output (") +
                                      std::strerror(err) + "); later lines there are lost");
    }
}
void print_error_line(std::string_view line) {
    write_line(STDERR_FILENO, line); // nowhere left to report a broken error output
}

} // namespace game
