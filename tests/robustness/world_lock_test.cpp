// Two games in one world: while one game holds the world, a second one that opens it stops with
// its line and a failure status before it writes anything; once the first has died, however it
// died, the next one opens the world. Each game is a forked process that opens the world as the
// game does, with create_world: a lock held by this process would let every fork in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "game/world.h"
#include "game/world_lock.h"
#include "temp_path.h"

namespace fs = std::filesystem;
using namespace game;

namespace {

// A forked game; one still running when its test ends, a failed one too, is killed.
struct Game {
    pid_t pid = -1;
    int report = -1; // the game's error output, then its "opened" byte
    Game(pid_t p, int r) : pid(p), report(r) {}
    Game(const Game&) = delete;
    Game& operator=(const Game&) = delete;
    ~Game() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (report >= 0) ::close(report);
    }
};

// Starts a game that opens data/worlds/test_world under root, writes 'O' to its report once it
// holds the world, then waits until it is killed. Its error output goes to the same pipe.
// Its standard output, where a new world is announced, is dropped, or with `announce` goes there
// too.
Game open_world_in_child(const fs::path& root, bool announce = false) {
    int fds[2];
    if (::pipe(fds) != 0) return {-1, -1};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(announce ? fds[1] : null, STDOUT_FILENO);
        if (::chdir(root.c_str()) != 0) ::_exit(100);
        const World world = create_world("test_world"); // exits with its line when refused
        if (::write(fds[1], "O", 1) != 1) ::_exit(101);
        for (;;)
            ::pause();
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

// Everything the game reported until it opened the world or ended; empty after 20 s of silence.
std::string read_report(const Game& game) {
    std::string text;
    char buf[512];
    for (;;) {
        pollfd p = {game.report, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) return text;
        const ssize_t n = ::read(game.report, buf, sizeof buf);
        if (n <= 0) return text;
        text.append(buf, size_t(n));
        if (text.ends_with('O')) return text;
    }
}

int exit_status(Game& game) {
    int status = 0;
    const pid_t ended = ::waitpid(game.pid, &status, 0);
    game.pid = -1;
    if (ended < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class TwoGames : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = make_temp_dir("tessan-lock");
        ASSERT_FALSE(root_.empty());
        fs::create_directories(root_ / "data/worlds");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root_;
};

} // namespace

TEST_F(TwoGames, SecondIsRefusedUntilTheFirstDies) {
    Game first = open_world_in_child(root_);
    ASSERT_GT(first.pid, 0);
    ASSERT_EQ(read_report(first), "O") << "the first game did not open the world";
    const fs::path chunks = root_ / "data/worlds/test_world/chunks";
    ASSERT_TRUE(fs::is_directory(chunks));

    // A temporary the first game's writer could be writing: only the lock's holder may remove it.
    const fs::path temp = chunks / "0_0.tmp-0123abcd";
    { std::ofstream(temp) << "being written"; }
    Game second = open_world_in_child(root_);
    ASSERT_GT(second.pid, 0);
    const std::string refused = read_report(second);
    if (refused.ends_with('O')) ::kill(second.pid, SIGKILL); // it opened the world: a fault
    EXPECT_EQ(exit_status(second), EXIT_FAILURE);
    EXPECT_EQ(refused, "World data/worlds/test_world is open in another game; close that one "
                       "first\n");
    EXPECT_TRUE(fs::exists(temp)) << "the refused game removed a temporary it did not make";
    fs::remove(temp);
    EXPECT_TRUE(fs::is_empty(chunks));

    // The system drops the lock of a killed game: no stale lock keeps the next one out.
    ::kill(first.pid, SIGKILL);
    EXPECT_EQ(exit_status(first), 128 + SIGKILL);
    Game third = open_world_in_child(root_);
    ASSERT_GT(third.pid, 0);
    EXPECT_EQ(read_report(third), "O");
    ::kill(third.pid, SIGKILL);
    EXPECT_EQ(exit_status(third), 128 + SIGKILL);
}

// tessan-world's probe takes the lock for an instant; a game that starts in that instant still
// opens the world. The probe here runs in a loop, so without a second try most starts would fall
// into one.
TEST_F(TwoGames, AToolsProbeNeverKeepsAGameOut) {
    {
        Game first = open_world_in_child(root_); // makes the world and its lock file
        ASSERT_EQ(read_report(first), "O");
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(root_.c_str()) != 0) ::_exit(100);
        for (;;)
            (void)world_in_use("data/worlds/test_world");
    }
    ASSERT_GT(pid, 0);
    Game prober(pid, -1);
    int refused = 0;
    for (int start = 0; start < 30; start++) {
        Game game = open_world_in_child(root_);
        ASSERT_GT(game.pid, 0);
        if (read_report(game) != "O") refused++;
    }
    EXPECT_EQ(refused, 0) << "of 30 games started while a tool probed the world";
}

// Two games started together on a world that does not exist yet: one makes it, and the other is
// refused with its one line, having announced nothing and made nothing of its own.
TEST_F(TwoGames, OfTwoFirstStartsOneMakesTheWorldAndTheOtherOnlySaysWhy) {
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        fs::remove_all(root_ / "data");
        Game a = open_world_in_child(root_, true);
        Game b = open_world_in_child(root_, true);
        ASSERT_GT(a.pid, 0);
        ASSERT_GT(b.pid, 0);
        const std::string ra = read_report(a), rb = read_report(b);
        const bool a_won = ra.ends_with('O');
        const std::string& won = a_won ? ra : rb;
        const std::string& lost = a_won ? rb : ra;
        EXPECT_EQ(won, "Data dir: data/worlds/test_world does not exist\nO");
        EXPECT_EQ(lost, "World data/worlds/test_world is open in another game; close that one "
                        "first\n");
        EXPECT_EQ(exit_status(a_won ? b : a), EXIT_FAILURE);
    }
}

// A game ended by a signal or a lost display waits a bounded moment for its last saves; a game
// started meanwhile is told the world is still being saved, not that it is open.
TEST_F(TwoGames, BoundedExitMarksTheWorldAsBeingSaved) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (::chdir(root_.c_str()) != 0) ::_exit(100);
        World world = create_world("test_world");
        start_saving_in_background(world);
        // Every save fails at once, so the exit takes its five attempts: about 1.5 s.
        fs::rename("data/worlds/test_world/chunks", "away");
        const int err = ::open("/dev/null", O_WRONLY);
        ::dup2(err, STDERR_FILENO);
        set_tile(world, tree_tile, {1, 1});
        if (::write(fds[1], "O", 1) != 1) ::_exit(101);
        ::_exit(finish_saves(world, EXIT_PATIENCE) ? 0 : 1);
    }
    ::close(fds[1]);
    Game ending(pid, fds[0]);
    ASSERT_EQ(read_report(ending), "O");
    std::string said;
    while (said.find("still being saved") == std::string::npos) {
        if (::waitpid(ending.pid, nullptr, WNOHANG) != 0) {
            ending.pid = -1;
            break;
        }
        Game second = open_world_in_child(root_);
        said = read_report(second);
        if (said.ends_with('O')) ::kill(second.pid, SIGKILL); // it opened the world: a fault
    }
    EXPECT_EQ(said, "World data/worlds/test_world is still being saved by another game; start "
                    "again once it has exited\n");
}
