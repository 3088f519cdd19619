// The renderer the real layer chooses in an X server whose OpenGL is Mesa's CPU rasteriser (Xvfb,
// run through tests/e2e/with_gl.sh without its SDL_RENDER_DRIVER), and what stays in the process
// afterwards: no OpenGL library on the software path, and no thread but the one that presents its
// frames. Each case runs in a child of its own (a death test), since a process that once loaded an
// OpenGL driver keeps it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SDL.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "platform/gl_probe.h"
#include "platform/render_path.h"
#include "raylib.h"

namespace {

// Lines of /proc/self/maps that map an OpenGL library, a Mesa driver or its compiler.
int gl_files_mapped() {
    static const std::regex GL_FILE(
        R"(/lib(GL|GLX|GLdispatch|EGL|GLESv2|gallium|LLVM)[-.]|_dri\.so)");
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        n += std::regex_search(line, GL_FILE);
    return n;
}

// The threads of this process, or those of them named `name`.
int threads(const char* name = nullptr) {
    DIR* dir = opendir("/proc/self/task");
    int n = 0;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string task;
        std::getline(comm, task);
        n += name == nullptr || task == name;
    }
    closedir(dir);
    return n;
}

// What a child reports: each failed check on the error output, then its exit status. _Exit: the
// leak check at exit would list what OpenGL drivers keep to the end.
std::string failures;
void check(bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
}
[[noreturn]] void report() {
    std::fputs(failures.c_str(), stderr);
    std::_Exit(failures.empty() ? 0 : 1);
}

// The error output of `run`, read back from a file.
template <typename F> std::string error_output_of(F run) {
    std::fflush(stderr);
    const int saved = dup(2);
    FILE* file = std::tmpfile();
    dup2(fileno(file), 2);
    run();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(file);
    return text;
}

// An X server without indirect GLX, as Xvfb is, refuses the GLX requests of a client that asks
// for it: SDL's OpenGL renderers cannot start there.
constexpr const char* INDIRECT = "LIBGL_ALWAYS_INDIRECT";

enum class Gl { unloaded, loaded, either };

struct Case {
    const char* what;
    const char* render_driver; // SDL_RENDER_DRIVER, null: unset
    bool indirect;             // LIBGL_ALWAYS_INDIRECT=1
    bool software;             // drawn with SDL's software renderer
    Gl gl;
    const char* warning; // a pattern for the error output, null: nothing at all
};

const Case CASES[] = {
    {"chosen, on a CPU rasteriser: software", nullptr, false, true, Gl::unloaded, nullptr},
    {"named software", "software", false, true, Gl::unloaded, nullptr},
    {"named opengl: the user's choice wins", "opengl", false, false, Gl::loaded, nullptr},
    {"a named renderer that does not exist falls back", "no-such-renderer", false, true,
     Gl::unloaded,
     "WARNING: DISPLAY: Failed to start the renderer: SDL has no renderer called "
     "'no-such-renderer' \\(SDL_RENDER_DRIVER=no-such-renderer\\); drawing with SDL's software "
     "renderer\n"},
    // The X server's refusal ends neither the game nor the probe: the probe's failure reads as no
    // GPU, and the game never loads OpenGL itself.
    {"refused GLX, chosen: the probe's failure in one line", nullptr, true, true, Gl::unloaded,
     "WARNING: DISPLAY: Failed to start the renderer: opengl: [^\n]*BadValue[^\n]*; drawing with "
     "SDL's software renderer\n"},
    {"refused GLX, named opengl: one line, and software", "opengl", true, true, Gl::either,
     "WARNING: DISPLAY: Failed to start the renderer: [^\n]*BadValue[^\n]* "
     "\\(SDL_RENDER_DRIVER=opengl\\); drawing with SDL's software renderer\n"},
};

[[noreturn]] void open_and_draw(const Case& c) {
    if (c.render_driver != nullptr) setenv("SDL_RENDER_DRIVER", c.render_driver, 1);
    if (c.indirect) setenv(INDIRECT, "1", 1);
    // ThreadSanitizer's runtime starts a thread of its own along with the program's first: that
    // one is started here, before the count.
    std::thread([] {}).join();
    const int threads_before = threads();
    const std::string errors = error_output_of([] { InitWindow(320, 180, "render choice"); });
    check(IsWindowReady(), "the window did not open");
    for (int frame = 0; frame < 3; frame++) {
        BeginDrawing();
        ClearBackground(BLACK);
        DrawRectangle(10, 10, 20, 20, BLUE);
        EndDrawing();
    }
    const bool warned_as_expected =
        c.warning != nullptr ? std::regex_match(errors, std::regex(c.warning)) : errors.empty();
    check(warned_as_expected, "error output: '" + errors + "'");
    if (c.gl != Gl::either) {
        check((gl_files_mapped() > 0) == (c.gl == Gl::loaded),
              std::to_string(gl_files_mapped()) + " OpenGL files mapped");
    }
    // The software renderer presents on a thread of its own, and starts no other: neither SDL nor
    // the layer. OpenGL presents on the thread that drew.
    const int presenting = c.software ? 1 : 0;
    check(threads("present") == presenting,
          std::to_string(threads("present")) + " threads called 'present'");
    if (c.gl == Gl::unloaded) {
        check(threads() == threads_before + presenting, std::to_string(threads()) + " threads");
    }
    CloseWindow();
    check(threads("present") == 0, "the thread called 'present' outlives the window");
    report();
}

TEST(RenderChoice, EachCaseDrawsWithItsRendererAndKeepsOnlyWhatItUses) {
    for (const Case& c : CASES) {
        EXPECT_EXIT(open_and_draw(c), testing::ExitedWithCode(0), "") << c.what;
    }
}

// ---- The probe ----------------------------------------------------------------------------------

bool start_video(char* reason, size_t size) {
    if (SDL_Init(SDL_INIT_VIDEO) == 0) return true;
    std::snprintf(reason, size, "%s", SDL_GetError());
    return false;
}
bool no_video(char*, size_t) {
    return false;
}
bool hung_video(char*, size_t) {
    for (;;)
        pause();
}

// Whether the probe's child was reaped: no child of this process is left.
bool child_reaped() {
    return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

[[noreturn]] void probe(bool (*init_video)(char*, size_t), platform::GlProbeAnswer expected,
                        int limit_ms) {
    const int threads_before = threads();
    platform::GlProbe p = platform::start_gl_probe(init_video);
    check(p.pid > 0, "no child");
    char answer[256];
    const platform::GlProbeAnswer got =
        platform::finish_gl_probe(p, answer, sizeof answer, limit_ms);
    check(got == expected, std::string("the answer: ") + std::to_string(static_cast<int>(got)) +
                               " '" + answer + "'");
    switch (expected) {
    case platform::GlProbeAnswer::renderer:
        check(platform::rasterises_on_cpu(answer), std::string("the renderer: '") + answer + "'");
        break;
    case platform::GlProbeAnswer::failed:
        check(std::strncmp(answer, "opengl: ", 8) == 0, std::string("why: '") + answer + "'");
        break;
    case platform::GlProbeAnswer::none:
        check(answer[0] == '\0', std::string("an answer: '") + answer + "'");
        break;
    }
    check(child_reaped(), "the child is left");
    check(gl_files_mapped() == 0, std::to_string(gl_files_mapped()) + " OpenGL files mapped");
    check(threads() == threads_before, std::to_string(threads()) + " threads");
    report();
}

using platform::GlProbeAnswer;

TEST(GlProbe, NamesTheCpuRasteriserAndLeavesNothingLoaded) {
    EXPECT_EXIT(probe(start_video, GlProbeAnswer::renderer, platform::GL_PROBE_LIMIT_MS),
                testing::ExitedWithCode(0), "");
}

// The child outlives the X server's refusal, which Xlib's own handler would end it for, and says
// why its renderer failed.
TEST(GlProbe, ARefusedRendererIsAFailureWithItsReason) {
    setenv(INDIRECT, "1", 1);
    EXPECT_EXIT(probe(start_video, GlProbeAnswer::failed, platform::GL_PROBE_LIMIT_MS),
                testing::ExitedWithCode(0), "");
    unsetenv(INDIRECT);
}

TEST(GlProbe, NoVideoGivesNoAnswer) {
    EXPECT_EXIT(probe(no_video, GlProbeAnswer::none, platform::GL_PROBE_LIMIT_MS),
                testing::ExitedWithCode(0), "");
}

TEST(GlProbe, AHungChildIsEndedAtTheLimit) {
    EXPECT_EXIT(probe(hung_video, GlProbeAnswer::none, 200), testing::ExitedWithCode(0), "");
}

} // namespace
