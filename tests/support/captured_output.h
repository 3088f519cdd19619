// What code under test prints, taken from the standard output or error output so the test can
// check it and the log stays clean.
#pragma once

#include <gtest/gtest.h>

#include <string>

template <class F> std::string stdout_of(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

template <class F> std::string stderr_of(F&& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}
