// Writes the monotonic clock in nanoseconds to FILE, then runs PROGRAM in its place (the same
// process): how long after its exec a program does something, against the times the
// present-times library logs.
// Usage: exec_clock FILE PROGRAM [ARGS...]
#define _GNU_SOURCE
#include <stdio.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s FILE PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    FILE* out = fopen(argv[1], "w");
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (out == NULL ||
        fprintf(out, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec) < 0 ||
        fclose(out) != 0) {
        perror(argv[1]);
        return 2;
    }
    execvp(argv[2], argv + 2);
    perror(argv[2]);
    return 127;
}
