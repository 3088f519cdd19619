// Two games in one world: while one game holds the world, a second one that opens it stops with
// its line and a failure status before it writes anything; once the first has died, however it
// died, the next one opens the world. Each game is a forked process that opens the world as the
// game does, with create_world: a lock held by this process would let every fork in.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "game/world.h"
#include "game/world_lock.h"
#include "temp_dir.h"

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

struct GameStart {
    bool announce = false;    // its standard output, where a new world is announced, to the report
    bool mark_saving = false; // once it holds the world, marks it as in its exit wait
    uid_t user = ::getuid();  // runs as this user
};

// Starts a game that opens data/worlds/test_world under root, writes 'O' to its report once it
// holds the world, then waits until it is killed. Its error output goes to the same pipe, its
// standard output too when it announces, else nowhere.
Game open_world_in_child(const fs::path& root, GameStart how = {}) {
    int fds[2];
    if (::pipe(fds) != 0) return {-1, -1};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(how.announce ? fds[1] : null, STDOUT_FILENO);
        if (how.user != ::getuid() &&
            (::setgroups(0, nullptr) != 0 || ::setgid(how.user) != 0 || ::setuid(how.user) != 0))
            ::_exit(102);
        if (::chdir(root.c_str()) != 0) ::_exit(100);
        const World world = create_world("test_world"); // after its line when refused
        if (world.refused) ::_exit(EXIT_FAILURE);
        if (how.mark_saving) mark_world_saving(world.data_path);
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
// refused with its one line, having announced nothing. Also in a working directory that may not
// be read, which cannot be opened to lock: the games then lock the data directory in it.
TEST_F(TwoGames, OfTwoFirstStartsOneMakesTheWorldAndTheOtherOnlySaysWhy) {
    for (const bool readable : {true, false}) {
        SCOPED_TRACE(readable ? "readable working directory" : "unreadable working directory");
        // Root reads any directory: the games run as nobody, in a directory of nobody's own.
        GameStart how = {.announce = true};
        if (!readable && ::geteuid() == 0) {
            how.user = 65534;
            ASSERT_EQ(::chown(root_.c_str(), how.user, how.user), 0);
        }
        ASSERT_EQ(::chmod(root_.c_str(), readable ? 0700 : 0300), 0);
        for (int round = 0; round < 20; round++) {
            SCOPED_TRACE(round);
            fs::remove_all(root_ / "data");
            Game a = open_world_in_child(root_, how);
            Game b = open_world_in_child(root_, how);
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
        ASSERT_EQ(::chmod(root_.c_str(), 0700), 0);
    }
}

// Another program keeps the working directory locked: a game starting there waits for it as long
// as it may, then says which directory and why in one line, having made nothing.
TEST_F(TwoGames, AStartIsRefusedWithinTheBoundWhileTheWorkingDirectoryIsKeptLocked) {
    const int held = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const auto start = std::chrono::steady_clock::now();
    Game game = open_world_in_child(root_, {.announce = true});
    ASSERT_GT(game.pid, 0);
    const std::string report = read_report(game); // empty after 20 s of silence
    const auto waited = std::chrono::steady_clock::now() - start;
    ::close(held);
    if (report.ends_with('O')) ::kill(game.pid, SIGKILL); // it opened the world: a fault
    EXPECT_EQ(exit_status(game), EXIT_FAILURE);
    EXPECT_EQ(report, "Could not lock the working directory " + fs::canonical(root_).string() +
                          ": another program kept it locked for 3 s; not opening world "
                          "data/worlds/test_world, as another game could open it at the same "
                          "time\n");
    EXPECT_GE(waited, LOCK_PATIENCE) << "refused before its patience ran out";
    EXPECT_TRUE(fs::is_empty(root_ / "data/worlds"));
}

// A second game tells a world in its first one's exit wait (a lock of one byte of the lock file)
// from one merely open, however other programs lock that file: a lock of theirs, of its first
// byte or of the whole file, is no exit wait.
TEST_F(TwoGames, TheExitWaitsMarkIsToldApartFromOtherProgramsLocks) {
    const std::string open_line = "World data/worlds/test_world is open in another game; close "
                                  "that one first\n";
    const std::string saving_line = "World data/worlds/test_world is still being saved by another "
                                    "game; start again once it has exited\n";
    const struct {
        const char* what;
        bool mark_saving;
        off_t other_start, other_len; // another program's read lock on the lock file; len -1: none
        const std::string& line;
    } cases[] = {
        {"playing", false, 0, -1, open_line},
        {"in its exit wait", true, 0, -1, saving_line},
        {"playing, another program locking the first byte", false, 0, 1, open_line},
        {"playing, another program locking the whole file", false, 0, 0, open_line},
        {"in its exit wait, another program locking the first byte", true, 0, 1, saving_line},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_ / "data/worlds/test_world");
        Game first = open_world_in_child(root_, {.mark_saving = c.mark_saving});
        ASSERT_GT(first.pid, 0);
        ASSERT_EQ(read_report(first), "O");
        // This process is the other program: a process-associated lock, as most programs take.
        const int other = ::open((root_ / "data/worlds/test_world/lock").c_str(), O_RDONLY);
        ASSERT_GE(other, 0);
        if (c.other_len >= 0) {
            struct flock range = {};
            range.l_type = F_RDLCK;
            range.l_whence = SEEK_SET;
            range.l_start = c.other_start;
            range.l_len = c.other_len;
            ASSERT_EQ(::fcntl(other, F_SETLK, &range), 0);
        }
        Game second = open_world_in_child(root_);
        ASSERT_GT(second.pid, 0);
        const std::string refused = read_report(second);
        ::close(other);
        if (refused.ends_with('O')) ::kill(second.pid, SIGKILL); // it opened the world: a fault
        EXPECT_EQ(exit_status(second), EXIT_FAILURE);
        EXPECT_EQ(refused, c.line);
    }
}

// What the game makes under the lock's name is an empty file with one name; older versions wrote
// "saving\n" into it during their exit wait, which is theirs too. Anything else is kept aside and
// a fresh lock made.
TEST_F(InTempDir, ALockEntryIsKeptUnlessItIsOneTheGameMade) {
    const struct {
        const char* what;
        std::string bytes;
        bool second_name; // a hard link: the same file under another name too
        const char* why;  // what the game says of it, "" when it keeps it as its lock
    } cases[] = {
        {"an empty file", "", false, ""},
        {"the old mark", "saving\n", false, ""},
        {"a hard link to an empty file", "", true, "has another name too"},
        {"a hard link to the old mark", "saving\n", true, "has another name too"},
        {"the old mark cut short", "saving", false, "has bytes the game never writes"},
        {"the old mark and more", "saving\nsaving\n", false, "has bytes the game never writes"},
        {"the old mark with another first byte", "Saving\n", false,
         "has bytes the game never writes"},
        {"the old mark with another last byte", "saving.", false,
         "has bytes the game never writes"},
        {"one byte", "s", false, "has bytes the game never writes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path world = fs::path("world-" + std::to_string(&c - cases));
        fs::create_directories(world);
        write_bytes(world / "lock", {c.bytes.begin(), c.bytes.end()});
        if (c.second_name) fs::create_hard_link(world / "lock", "other-name");

        const WorldLock lock = lock_world_dir(world);
        EXPECT_EQ(lock.status, LockStatus::LOCKED);
        EXPECT_STREQ(lock.kept_why, c.why);
        const std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
        if (*c.why == '\0') {
            EXPECT_EQ(lock.kept_aside, "");
            EXPECT_EQ(files_in(world), std::vector<std::string>{"lock"});
            EXPECT_EQ(read_bytes(world / "lock"), bytes); // taken, never written
        } else {
            EXPECT_EQ(lock.kept_aside, (world / "lock.damaged-1").string());
            EXPECT_EQ(files_in(world), (std::vector<std::string>{"lock", "lock.damaged-1"}));
            EXPECT_EQ(read_bytes(world / "lock.damaged-1"), bytes);
            EXPECT_EQ(fs::file_size(world / "lock"), 0u);
            EXPECT_EQ(fs::hard_link_count(world / "lock"), 1u);
        }
        if (c.second_name) {
            EXPECT_EQ(read_bytes("other-name"), bytes);
            fs::remove("other-name");
        }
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
