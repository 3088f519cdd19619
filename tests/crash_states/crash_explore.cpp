// Explores the crash states of recorded game sessions: at each point of each trace, every state
// (or a seeded sample) a power cut could leave under each persistence model, for the recorded
// save protocol and for five broken ones made from it. Each state is laid out in a scratch
// directory, checked against what the session had written and reported durable, read by
// `tessan-world check`, and loaded chunk by chunk through the game's own load_chunk.
//
// crash_explore explore [options] TRACE_DIR...   one table row per session, protocol and model
//   --tool PATH        tessan-world (required)
//   --seed N           seed of the samples (default 1)
//   --exhaustive N     explore every state of a crash point that has at most N (default 256)
//   --samples N        else this many random states, plus the two extremes (default 16)
//   --expect-clean     fail when the recorded protocol has any violation
//   --expect-broken    fail when a broken protocol shows no violation under a model
//   --examples N       print the first N violations of each row (default 1)
//   --jobs N           sessions and protocols explored at once, each in a process (default 4)
// crash_explore order [--dir-sync] TRACE_DIR...   checks the order of each save's calls, and of
//                                                 each keep-aside's
//
// A TRACE_DIR holds trace.log, recorded by record.sh in the session's directory, and initial/,
// what that directory held before the session began, when it held anything.
//
// Sections: checking a state | exploring | save order | main
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crash_model.h"
#include "game/world.h"
#include "test_world.h"
#include "trace.h"

namespace fs = std::filesystem;
using namespace crash;

namespace {

constexpr unsigned CHECK_SECONDS = 20; // a state's check that takes longer hangs

// ---- Checking a state -------------------------------------------------------------------------

// What the game's code and the tool made of one state; empty when both were fine.
struct Verdict {
    std::vector<std::string> problems;
};

void lay_out(const Image& image, const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    for (const auto& [path, e] : image) {
        const fs::path at = dir / path;
        if (e.dir) {
            fs::create_directories(at);
            continue;
        }
        fs::create_directories(at.parent_path());
        std::ofstream out(at, std::ios::binary);
        out.write(reinterpret_cast<const char*>(e.data.data()),
                  static_cast<std::streamsize>(e.data.size()));
    }
}

std::string describe_status(int status) {
    if (WIFSIGNALED(status)) {
        return WTERMSIG(status) == SIGALRM
                   ? "hung (killed after " + std::to_string(CHECK_SECONDS) + " s)"
                   : std::string("killed by ") + strsignal(WTERMSIG(status));
    }
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

// tessan-world check on the state's world: it must finish with 0 (sound) or 1 (problems, of
// which a leftover temporary is the only one a power cut may cause), or 2 when the power cut
// took the whole world directory.
// A line about a chunk file in `found` (one still as the session found it) is the player's problem,
// not the power cut's.
void run_tool(const std::string& tool, const fs::path& dir, bool world_exists,
              const std::vector<std::string>& found, Verdict& v) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        v.problems.push_back("pipe failed");
        return;
    }
    // Spawned rather than forked: copying the explorer's page tables costs more than the check.
    const std::string world = (dir / TEST_WORLD_DIR).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {tool.c_str(), "check", world.c_str(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr,
                                      const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        v.problems.push_back(std::string("tessan-world check: cannot run: ") +
                             std::strerror(spawned));
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(CHECK_SECONDS);
    const auto left_ms = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<int64_t>(0, left.count()));
    };
    std::string text;
    char buf[4096];
    bool hung = false;
    for (;;) {
        pollfd p = {out[0], POLLIN, 0};
        if (::poll(&p, 1, left_ms()) <= 0) {
            hung = true;
            break;
        }
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, size_t(n));
    }
    ::close(out[0]);
    int status = 0;
    while (!hung && ::waitpid(pid, &status, WNOHANG) == 0) {
        if (left_ms() == 0)
            hung = true;
        else
            ::usleep(200);
    }
    if (hung) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        v.problems.push_back("tessan-world check: hung (killed after " +
                             std::to_string(CHECK_SECONDS) + " s)");
        return;
    }
    const bool exited = WIFEXITED(status);
    const int code = exited ? WEXITSTATUS(status) : -1;
    if (!exited || code > 2 || (code == 2 && world_exists)) {
        v.problems.push_back("tessan-world check: " + describe_status(status));
        return;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        const bool players = std::any_of(found.begin(), found.end(), [&](const std::string& name) {
            return line.starts_with(name + ":");
        });
        if (line.find(".chunk:") != std::string::npos && !players)
            v.problems.push_back("tessan-world check: " + line);
        start = end + 1;
    }
}

// Loads every chunk that has a file, or had one reported durable, through the game's load path
// in a child process, so a crash or a hang is seen rather than suffered. A chunk whose file is
// a whole version must load as exactly that file.
// The game's load_chunk over the state laid out in dir, in a child process: every chunk whose
// whole file holds its own coordinates must load exactly as stored.
void run_game(const Image& image, const fs::path& dir, const std::vector<game::Vec2i>& claimed,
              Verdict& v) {
    std::vector<game::Vec2i> positions = claimed;
    std::vector<const std::vector<uint8_t>*> files(claimed.size(), nullptr);
    for (const auto& [path, e] : image) {
        const std::optional<game::Vec2i> pos = chunk_pos_of(path);
        if (e.dir || !pos || parent_path(path) != TEST_WORLD_DIR + "/chunks") continue;
        positions.push_back(*pos);
        files.push_back(&e.data);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::alarm(CHECK_SECONDS);
        if (::chdir(dir.c_str()) != 0) ::_exit(4);
        game::World world = world_at(TEST_WORLD_DIR);
        int mismatches = 0;
        for (size_t i = 0; i < positions.size(); i++) {
            const game::Chunk chunk = game::load_chunk(positions[i], world);
            if (files[i] == nullptr || files[i]->size() != game::CHUNK_FILE_SIZE) continue;
            // A file holding another chunk's coordinates is relocated, so loads otherwise.
            uint8_t file[game::CHUNK_FILE_SIZE], again[game::CHUNK_FILE_SIZE];
            std::memcpy(file, files[i]->data(), sizeof file);
            game::Chunk stored;
            game::decode_chunk(file, stored);
            if (!(stored.pos == positions[i])) continue;
            game::encode_chunk(chunk, again);
            if (std::memcmp(again, file, sizeof again) != 0) mismatches++;
        }
        // The saves the loads queued need not land. With the writer's thread joined first, no
        // thread outlives the child, which ThreadSanitizer would wait a second for at exit.
        world.writer.reset();
        ::_exit(mismatches == 0 ? 0 : 3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
        v.problems.push_back("load_chunk: a chunk did not load as its file holds it");
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        v.problems.push_back("load_chunk: " + describe_status(status));
}

// ---- Exploring --------------------------------------------------------------------------------

constexpr Protocol PROTOCOLS[] = {Protocol::RECORDED,      Protocol::NO_FLUSH,
                                  Protocol::NO_DIR_SYNC,   Protocol::IN_PLACE,
                                  Protocol::NO_COPY_FLUSH, Protocol::NO_ASIDE_SYNC};

// Whether a broken protocol must show violations under the model. ext4 journals entries in the
// order they were made, so a move aside persists before anything made later under the old name:
// only the weak model loses an entry kept aside without its directory sync.
bool must_break(Protocol p, Model m) {
    return p != Protocol::RECORDED && !(p == Protocol::NO_ASIDE_SYNC && m == Model::EXT4);
}

struct Options {
    std::string tool;
    uint64_t seed = 1;
    uint64_t exhaustive = 256;
    int samples = 16;
    bool expect_clean = false, expect_broken = false;
    int examples = 1;
    int jobs = 4;
};

struct Row {
    size_t points = 0, exhaustive_points = 0, states = 0, violations = 0;
    std::map<std::string, size_t> by_kind;
    std::vector<std::string> examples;
};

class Explorer {
  public:
    Explorer(const Options& o, fs::path scratch) : opt_(o), scratch_(std::move(scratch)) {}

    Row explore(const Session& s, Model m, const std::string& label) {
        Row row;
        const std::vector<size_t> points = crash_points(s);
        row.points = points.size();
        for (size_t ops : points) {
            // One stream per crash point: a row's samples do not depend on the rows before.
            std::mt19937_64 rng(opt_.seed ^ (std::hash<std::string>{}(label) + ops * 0x9E37u));
            std::vector<game::Vec2i> claimed;
            for (const auto& [path, claims] : s.claims) {
                const std::optional<game::Vec2i> pos = chunk_pos_of(path);
                if (!claims.empty() && claims.front().first < ops && pos) claimed.push_back(*pos);
            }
            bool all = false;
            row.states += crash_states(
                s, m, ops, opt_.exhaustive, opt_.samples, rng, &all,
                [&](const Image& image, uint64_t hash) {
                    std::vector<std::string> found;
                    std::vector<Finding> faults = check_chunk_files(s, ops, image);
                    for (Finding& f : check_kept_entries(s, image))
                        faults.push_back(std::move(f));
                    for (const Finding& f : faults) {
                        row.by_kind[fault_name(f.fault)]++;
                        found.push_back(std::string(fault_name(f.fault)) + " " + f.path + ": " +
                                        f.detail);
                    }
                    for (const std::string& p : verdict(s, image, hash, claimed).problems) {
                        row.by_kind[p.starts_with("tessan-world") ? "tool" : "game"]++;
                        found.push_back(p);
                    }
                    if (found.empty()) return;
                    row.violations++;
                    if (static_cast<int>(row.examples.size()) >= opt_.examples) return;
                    std::string text = "crash after log line " +
                                       std::to_string(ops == 0 ? 0 : s.trace[ops - 1].line) + ":";
                    for (const std::string& f : found)
                        text += "\n      " + f;
                    row.examples.push_back(text);
                });
            if (all) row.exhaustive_points++;
        }
        return row;
    }

    size_t distinct_checked() const { return verdicts_.size(); }

  private:
    const Verdict& verdict(const Session& s, const Image& image, uint64_t hash,
                           const std::vector<game::Vec2i>& claimed) {
        for (const game::Vec2i c : claimed)
            hash = (hash ^ game::Vec2iHash{}(c)) * 0x100000001B3ull;
        const auto it = verdicts_.find(hash);
        if (it != verdicts_.end()) return it->second;
        Verdict v;
        std::vector<std::string> found; // chunk files as the session found them
        for (const auto& [path, e] : image) {
            const auto was = s.initial.find(path);
            if (chunk_pos_of(path) && was != s.initial.end() && !e.dir && !was->second.dir &&
                was->second.data == e.data)
                found.push_back(path.substr(path.rfind('/') + 1));
        }
        lay_out(image, scratch_);
        run_tool(opt_.tool, scratch_, image.count(TEST_WORLD_DIR + "/chunks") != 0, found, v);
        run_game(image, scratch_, claimed, v);
        return verdicts_.emplace(hash, std::move(v)).first->second;
    }

    Options opt_;
    fs::path scratch_;
    std::map<uint64_t, Verdict> verdicts_; // the game and the tool see the same state alike
};

bool load(const std::string& dir, Trace& trace) {
    std::string error;
    if (!read_trace((fs::path(dir) / "trace.log").string(), trace, &error)) {
        std::fprintf(stderr, "%s: %s\n", dir.c_str(), error.c_str());
        return false;
    }
    return true;
}

// What the session's directory held before it began (TRACE_DIR/initial), by path below it.
bool load_initial(const std::string& dir, Image& initial) {
    const fs::path root = fs::path(dir) / "initial";
    std::error_code ec;
    if (!fs::exists(root, ec)) return true;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const std::string path = fs::relative(it->path(), root).string();
        Entry e;
        const fs::file_status st = it->symlink_status();
        if (fs::is_directory(st)) {
            e.dir = true;
        } else if (fs::is_regular_file(st) && fs::hard_link_count(it->path()) == 1) {
            std::ifstream in(it->path(), std::ios::binary);
            e.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else {
            std::fprintf(stderr, "%s: %s: only directories and files of one link are modelled\n",
                         dir.c_str(), path.c_str());
            return false;
        }
        initial[path] = std::move(e);
    }
    if (ec) std::fprintf(stderr, "%s: %s\n", root.c_str(), ec.message().c_str());
    return !ec;
}

// One session under one protocol, both models: a table row each (with examples), then for the
// totals one line "@ MODEL points exhaustive states violations" each and "@distinct N".
int explore_one(const Options& opt, const std::string& dir, Protocol p, const fs::path& scratch,
                FILE* out) {
    Trace recorded;
    Image initial;
    if (!load(dir, recorded) || !load_initial(dir, initial)) return 2;
    insert_claims(recorded);
    const std::string name = fs::path(dir).filename().string();
    const Trace trace = rewrite(recorded, p);
    // A rewrite that drops nothing here breaks nothing here: no row.
    if (p != Protocol::RECORDED && trace.size() == recorded.size() && p != Protocol::IN_PLACE)
        return 0;
    Session s;
    std::string error;
    if (!build_session(trace, initial, game::CHUNK_FILE_SIZE, s, &error)) {
        std::fprintf(stderr, "%s (%s): %s\n", dir.c_str(), protocol_name(p), error.c_str());
        return 2;
    }
    Explorer explorer(opt, scratch);
    std::string counts;
    for (Model m : {Model::WEAK, Model::EXT4}) {
        const Row row = explorer.explore(s, m, name + protocol_name(p) + model_name(m));
        std::string kinds;
        for (const auto& [kind, n] : row.by_kind)
            kinds += (kinds.empty() ? "" : ", ") + kind + " " + std::to_string(n);
        std::fprintf(out, "%-14s %-13s %-5s %7zu %11zu %8zu %10zu  %s\n", name.c_str(),
                     protocol_name(p), model_name(m), row.points, row.exhaustive_points, row.states,
                     row.violations, kinds.c_str());
        for (const std::string& e : row.examples)
            std::fprintf(out, "    e.g. %s\n", e.c_str());
        counts += "@ " + std::to_string(int(m)) + " " + std::to_string(row.points) + " " +
                  std::to_string(row.exhaustive_points) + " " + std::to_string(row.states) + " " +
                  std::to_string(row.violations) + "\n";
    }
    std::fprintf(out, "%s@distinct %zu\n", counts.c_str(), explorer.distinct_checked());
    return 0;
}

// Every session under every protocol, `jobs` of them at a time in child processes, printed in
// order with the totals after.
int explore(const Options& opt, const std::vector<std::string>& dirs) {
    std::string pattern = (fs::temp_directory_path() / "tessan-crash-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const fs::path scratch = pattern;
    struct Task {
        std::string dir;
        Protocol protocol;
    };
    std::vector<Task> tasks;
    for (const std::string& dir : dirs) {
        for (Protocol p : PROTOCOLS)
            tasks.push_back({dir, p});
    }
    const auto result_of = [&](size_t i) { return scratch / ("result-" + std::to_string(i)); };
    bool failed = false;
    size_t running = 0;
    const auto reap = [&] {
        int status = 0;
        if (::wait(&status) > 0) running--;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = true;
    };
    for (size_t i = 0; i < tasks.size(); i++) {
        if (running >= static_cast<size_t>(std::max(1, opt.jobs))) reap();
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            FILE* out = std::fopen(result_of(i).c_str(), "w");
            const int code = out == nullptr
                                 ? 2
                                 : explore_one(opt, tasks[i].dir, tasks[i].protocol,
                                               scratch / ("state-" + std::to_string(i)), out);
            if (out != nullptr) std::fclose(out);
            ::_exit(code);
        }
        running++;
    }
    while (running > 0)
        reap();
    if (failed) {
        std::error_code ec;
        fs::remove_all(scratch, ec);
        return 2;
    }

    std::map<std::pair<Protocol, Model>, Row> totals;
    size_t distinct = 0;
    std::printf("%-14s %-13s %-5s %7s %11s %8s %10s  %s\n", "session", "protocol", "model",
                "points", "exhaustive", "states", "violations", "by kind");
    for (size_t i = 0; i < tasks.size(); i++) {
        std::ifstream in(result_of(i));
        std::string line;
        while (std::getline(in, line)) {
            int m = 0;
            size_t points = 0, exhaustive = 0, states = 0, violations = 0, n = 0;
            if (std::sscanf(line.c_str(), "@ %d %zu %zu %zu %zu", &m, &points, &exhaustive, &states,
                            &violations) == 5) {
                Row& t = totals[{tasks[i].protocol, static_cast<Model>(m)}];
                t.points += points;
                t.exhaustive_points += exhaustive;
                t.states += states;
                t.violations += violations;
            } else if (std::sscanf(line.c_str(), "@distinct %zu", &n) == 1) {
                distinct += n;
            } else {
                std::printf("%s\n", line.c_str());
            }
        }
    }
    std::error_code ec;
    fs::remove_all(scratch, ec);

    bool dirty = false, blind = false;
    // A broken protocol no session exercised shows nothing either.
    for (Protocol p : PROTOCOLS) {
        for (Model m : {Model::WEAK, Model::EXT4}) {
            if (opt.expect_broken && must_break(p, m) && totals.count({p, m}) == 0) {
                std::printf("%s %s: no session keeps anything aside or saves\n", protocol_name(p),
                            model_name(m));
                blind = true;
            }
        }
    }
    std::printf("\n%-27s %7s %11s %8s %10s\n", "all sessions", "points", "exhaustive", "states",
                "violations");
    for (const auto& [key, t] : totals) {
        std::printf("%-13s %-13s %7zu %11zu %8zu %10zu\n", protocol_name(key.first),
                    model_name(key.second), t.points, t.exhaustive_points, t.states, t.violations);
        const bool recorded = key.first == Protocol::RECORDED;
        if (recorded && opt.expect_clean && t.violations != 0) dirty = true;
        if (must_break(key.first, key.second) && opt.expect_broken && t.violations == 0)
            blind = true;
    }
    std::printf("%zu distinct states laid out, read by tessan-world and loaded by the game\n",
                distinct);
    if (dirty) std::printf("FAILED: the recorded protocol has violations\n");
    if (blind) std::printf("FAILED: a broken protocol shows no violation under a model\n");
    const bool ok = !dirty && !blind;
    return ok ? 0 : 1;
}

// ---- Save order -------------------------------------------------------------------------------

int order(bool dir_sync, const std::vector<std::string>& dirs) {
    bool ok = true;
    for (const std::string& dir : dirs) {
        Trace trace;
        if (!load(dir, trace)) return 2;
        int saves = 0, asides = 0;
        auto problems = check_save_order(trace, game::CHUNK_FILE_SIZE, dir_sync, &saves);
        for (std::string& p : check_aside_order(trace, &asides))
            problems.push_back(std::move(p));
        std::printf("%s: %d saves, %d kept aside, %zu out of order\n", dir.c_str(), saves, asides,
                    problems.size());
        for (const std::string& p : problems)
            std::printf("  %s\n", p.c_str());
        if (saves == 0 || !problems.empty()) ok = false;
    }
    return ok ? 0 : 1;
}

} // namespace

// ---- Main -------------------------------------------------------------------------------------

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto usage = [] {
        std::fprintf(stderr, "usage: crash_explore explore --tool TESSAN_WORLD [--seed N] "
                             "[--exhaustive N] [--samples N] [--expect-clean] "
                             "[--expect-broken] [--examples N] [--jobs N] TRACE_DIR...\n"
                             "       crash_explore order [--dir-sync] TRACE_DIR...\n");
        return 2;
    };
    if (args.empty()) return usage();
    Options opt;
    bool dir_sync = false;
    std::vector<std::string> dirs;
    for (size_t i = 1; i < args.size(); i++) {
        const std::string& a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "--tool" && has_value)
            opt.tool = args[++i];
        else if (a == "--seed" && has_value)
            opt.seed = std::stoull(args[++i]);
        else if (a == "--exhaustive" && has_value)
            opt.exhaustive = std::stoull(args[++i]);
        else if (a == "--samples" && has_value)
            opt.samples = std::stoi(args[++i]);
        else if (a == "--examples" && has_value)
            opt.examples = std::stoi(args[++i]);
        else if (a == "--jobs" && has_value)
            opt.jobs = std::stoi(args[++i]);
        else if (a == "--expect-clean")
            opt.expect_clean = true;
        else if (a == "--expect-broken")
            opt.expect_broken = true;
        else if (a == "--dir-sync")
            dir_sync = true;
        else if (a.starts_with("--"))
            return usage();
        else
            dirs.push_back(a);
    }
    if (dirs.empty()) return usage();
    if (args[0] == "order") return order(dir_sync, dirs);
    if (args[0] == "explore" && !opt.tool.empty()) return explore(opt, dirs);
    return usage();
}
