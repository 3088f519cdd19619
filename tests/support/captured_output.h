// What code under test prints, taken from the standard output or error output so the test can
// check it and the log stays clean. Through a pipe that a thread drains, so a file-size limit
// (the disk-full tests) cannot cut it short and a long output never blocks the test.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

class CapturedOutput {
  public:
    explicit CapturedOutput(int fd = STDERR_FILENO) : fd_(fd) {
        std::fflush(nullptr);
        int ends[2];
        if (::pipe(ends) != 0) return;
        saved_ = ::dup(fd_);
        ::dup2(ends[1], fd_);
        ::close(ends[1]);
        reader_ = std::thread([this, in = ends[0]] {
            char buf[4096];
            for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;)
                text_.append(buf, static_cast<size_t>(n));
            ::close(in);
        });
    }
    ~CapturedOutput() { take(); }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    // Stops capturing and returns everything printed meanwhile.
    std::string take() {
        if (saved_ >= 0) {
            std::fflush(nullptr);
            ::dup2(saved_, fd_); // the pipe's last write end goes: the reader sees its end
            ::close(saved_);
            saved_ = -1;
            reader_.join();
        }
        return text_;
    }

  private:
    int fd_;
    int saved_ = -1;
    std::thread reader_;
    std::string text_;
};

template <class F> std::string stdout_of(F&& f) {
    CapturedOutput out(STDOUT_FILENO);
    f();
    return out.take();
}

template <class F> std::string stderr_of(F&& f) {
    CapturedOutput err(STDERR_FILENO);
    f();
    return err.take();
}

// What was printed, a line each, without the newlines.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}
