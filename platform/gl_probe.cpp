// The OpenGL renderer string, asked in a child process; see gl_probe.h for why.
#include "gl_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SDL.h>
#include <SDL_opengl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "display_errors.h"
#include "frame_pacing.h"
#include "renderer_start.h"

namespace platform {

namespace {

// The first byte of the child's one line, before the renderer string or why the renderer failed.
constexpr char RENDERER_TAG = 'R';
constexpr char FAILED_TAG = 'F';

[[noreturn]] void end_probe() {
    _exit(1);
}

// The line's end tells the parent the answer is whole; it need not wait for the exit.
[[noreturn]] void tell(int fd, char tag, const char* text) {
    const size_t n = std::strlen(text);
    if (write(fd, &tag, 1) == 1 && write(fd, text, n) == static_cast<ssize_t>(n)) {
        (void)!write(fd, "\n", 1);
    }
    _exit(0);
}

// In the child: start the accelerated renderer exactly as the game would, and say which OpenGL
// it drew with, or why it did not start. Only _exit: the game's exit handlers and buffered output
// are the parent's, which is why Xlib's handlers, which call exit(), are replaced too.
[[noreturn]] void answer(int fd, bool (*init_video)(char*, size_t)) {
    // The game's handlers for ending signals only set a flag the child never reads.
    for (const int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT})
        signal(sig, SIG_DFL);
    char reason[512];
    if (!init_video(reason, sizeof reason)) _exit(1);
    catch_display_errors(end_probe, end_probe);
    SDL_Window* window = SDL_CreateWindow("", 0, 0, 1, 1, SDL_WINDOW_HIDDEN);
    if (window == nullptr) _exit(1);
    SDL_Renderer* renderer = start_first_renderer(window, SDL_RENDERER_ACCELERATED);
    if (renderer == nullptr) tell(fd, FAILED_TAG, SDL_GetError());
    SDL_RendererInfo info;
    if (SDL_GetRendererInfo(renderer, &info) != 0) _exit(1);
    // opengl, opengles2, opengles: the renderer's context is current.
    if (std::strncmp(info.name, "opengl", 6) != 0) _exit(0);
    using GetString = const GLubyte* (*)(GLenum);
    const auto get_string = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
    if (get_string == nullptr) _exit(1);
    start_recording_display_errors(); // an indirect context asks the X server
    const auto* name = reinterpret_cast<const char*>(get_string(GL_RENDERER));
    if (stop_recording_display_errors(window, nullptr, 0) || name == nullptr) _exit(1);
    tell(fd, RENDERER_TAG, name);
}

// In the child, straight after the fork: it ends with the game, SIGKILL included (the check of
// the parent closes the race with a game that ended before the request), and it keeps nothing of
// the game's but the pipe for its answer: no standard stream, so that whatever reads the game's
// output sees its end when the game ends, and no other file. Its drivers' own lines are not the
// game's to print; what matters reaches the game as the answer.
void leave_the_game_alone(pid_t game, int answer_fd) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != game) _exit(1);
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) _exit(1);
    for (int fd = 0; fd <= 2; fd++) {
        if (dup2(null, fd) < 0) _exit(1);
    }
    close_range(3, answer_fd - 1, 0);
    close_range(answer_fd + 1, ~0U, 0);
}

void reap(GlProbe& p) {
    if (p.fd >= 0) close(p.fd);
    if (p.pid > 0) {
        while (waitpid(p.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    p = GlProbe{};
}

} // namespace

bool gpu_device_present() {
    const char* indirect = std::getenv("LIBGL_ALWAYS_INDIRECT");
    if (indirect != nullptr && indirect[0] != '\0' && std::strcmp(indirect, "0") != 0) return true;
    if (access("/dev/nvidiactl", F_OK) == 0) return true;
    DIR* dri = opendir("/dev/dri");
    if (dri == nullptr) return false;
    bool found = false;
    while (const dirent* e = readdir(dri)) {
        if (e->d_name[0] != '.') found = true;
    }
    closedir(dri);
    return found;
}

GlProbe start_gl_probe(bool (*init_video)(char* reason, size_t size)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t game = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        leave_the_game_alone(game, fds[1]);
        answer(fds[1], init_video);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return {};
    }
    return {pid, fds[0]};
}

GlProbeAnswer finish_gl_probe(GlProbe& p, char* out, size_t size, int limit_ms) {
    size_t used = 0;
    out[0] = '\0';
    if (p.pid <= 0) return GlProbeAnswer::none;
    constexpr int64_t NS_PER_MS = 1'000'000;
    const int64_t deadline = monotonic_ns() + limit_ms * NS_PER_MS;
    bool whole = false;
    while (!whole && used + 1 < size) {
        const int64_t left_ms = (deadline - monotonic_ns()) / NS_PER_MS;
        if (left_ms <= 0) break;
        pollfd pfd{p.fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left_ms));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t got = read(p.fd, out + used, size - 1 - used);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break; // the child exited or failed without a whole answer
        used += static_cast<size_t>(got);
        whole = std::memchr(out, '\n', used) != nullptr;
    }
    out[used] = '\0';
    GlProbeAnswer answer = GlProbeAnswer::none;
    if (whole && (out[0] == RENDERER_TAG || out[0] == FAILED_TAG)) {
        answer = out[0] == RENDERER_TAG ? GlProbeAnswer::renderer : GlProbeAnswer::failed;
        *std::strchr(out, '\n') = '\0';
        std::memmove(out, out + 1, std::strlen(out)); // the text, and its end
    } else {
        out[0] = '\0';
        if (!whole && p.pid > 0) kill(p.pid, SIGKILL); // a hung driver; its child is ours to end
    }
    reap(p);
    return answer;
}

void stop_gl_probe(GlProbe& p) {
    if (p.pid > 0) kill(p.pid, SIGKILL);
    reap(p);
}

} // namespace platform
