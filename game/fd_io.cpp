/*
 * Repeats read and write calls until the whole count is moved, an error stops them or the input
 * ends. copy_all alternates read_full and write_all over one buffer, and the console lines end in
 * write_all too. Failures travel up as errno values, except that read_full returns -1 and leaves
 * errno for its caller to read at once.
 */
#include "game/fd_io.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace game {

int write_all(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        // An interrupted call moved nothing, so the retry uses the same p and size.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

ssize_t read_full(int fd, void* data, size_t size) {
    auto* p = static_cast<uint8_t*>(data);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, p + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        // Bytes this call has already read go unreported, though the descriptor's offset has moved
        // past them.
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

int copy_all(int in, int out) {
    std::vector<uint8_t> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = read_full(in, buffer.data(), buffer.size());
        if (n < 0) return errno;
        if (const int err = write_all(out, buffer.data(), static_cast<size_t>(n)); err != 0)
            return err;
        // A file of exactly 128 KiB takes three rounds: two full buffers, then a read of 0, for
        // which write_all does nothing and returns 0.
        if (static_cast<size_t>(n) < buffer.size()) return 0; // the end of the file
    }
}

// Returns 0, or the errno of the write that failed.
static int write_line(int fd, std::string_view line) {
    std::string out;
    out.reserve(line.size() + 1);
    out.append(line);
    out.push_back('\n');
    return write_all(fd, out.data(), out.size());
}

// Once: a console that went away (a closed pipe) would otherwise report every line after.
void print_line(std::string_view line) {
    static std::atomic<bool> reported{false};
    const int err = write_line(STDOUT_FILENO, line);
    // exchange runs only after a failure, and when several threads fail at once just one of them
    // gets false back and reports.
    if (err != 0 && !reported.exchange(true)) {
        write_line(STDERR_FILENO, std::string("Could not write to standard output (") +
                                      std::strerror(err) + "); later lines there are lost");
    }
}
void print_error_line(std::string_view line) {
    write_line(STDERR_FILENO, line); // nowhere left to report a broken error output
}

} // namespace game
