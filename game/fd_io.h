// Whole reads and writes on a file descriptor, through interrupted and short calls, and the
// console lines the game and tessan-world print. Every loop of the kind in the game is here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace game {

// Writes all size bytes. Returns 0, or the errno of the write that failed; a write that makes no
// progress and reports no error counts as a full disk (ENOSPC) rather than a reason to spin.
int write_all(int fd, const void* data, size_t size);

// Reads up to size bytes: fewer only at the end of the file. Returns the count read, or -1 with
// errno set.
ssize_t read_full(int fd, void* data, size_t size);

// Copies everything from in, from its offset to its end, to out. Returns 0, or the errno of the
// read or write that failed.
int copy_all(int in, int out);

// One line on standard output or the error output, newline added, in a single write so lines
// from one run never interleave or sit in a buffer when the process dies.
void print_line(std::string_view line);
void print_error_line(std::string_view line);

} // namespace game
