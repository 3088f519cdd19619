// What every benchmark program shares: a scratch working directory laid out as the game expects,
// paired timing of a measured operation against its baseline, and the table of figures printed
// next to their budgets at the end of a run.
//
// Sections: clock | working directory | paired timing | bare save | figures
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "game/world.h"

namespace bench {

// Every image handed to the world's writer is on disk.
inline bool all_on_disk(game::World& world) {
    game::WriterSnapshot snapshot;
    game::snapshot_chunk_writer(*world.writer, snapshot);
    return snapshot.chunks.empty();
}

// ---- Clock ------------------------------------------------------------------------------------

inline double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

template <class F> double time_seconds(F&& f) {
    const double t0 = now_seconds();
    f();
    return now_seconds() - t0;
}

// Sorts a copy; p in 0 ... 1, nearest rank.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

inline double median(std::vector<double> v) {
    return percentile(std::move(v), 0.5);
}

// ---- Working directory ------------------------------------------------------------------------

// A fresh directory under the build tree (so on the file system the game's own files would live
// on, not a RAM disk), with data/worlds/test_world/chunks and assets/tiles.png, made the working
// directory for the whole run and removed afterwards.
class WorkDir {
  public:
    WorkDir() {
        namespace fs = std::filesystem;
        previous_ = fs::current_path();
        std::string pattern = std::string(TESSAN_BENCH_WORK_ROOT) + "/work-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(2);
        }
        dir_ = pattern;
        fs::current_path(dir_);
        fs::create_directories("data/worlds/test_world/chunks");
        fs::create_directories("assets");
        fs::copy_file(fs::path(TESSAN_SOURCE_DIR) / "assets/tiles.png", "assets/tiles.png");
    }
    ~WorkDir() {
        std::error_code ec;
        std::filesystem::current_path(previous_, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    const std::filesystem::path& path() const { return dir_; }

  private:
    std::filesystem::path previous_;
    std::filesystem::path dir_;
};

// ---- Paired timing ----------------------------------------------------------------------------

struct Paired {
    double measured; // median seconds per batch
    double baseline;
    double ratio() const { return baseline > 0 ? measured / baseline : 0; }
};

// Each benchmark iteration times one batch of the measured operation and one of its baseline,
// swapping which goes first every iteration, so drift, page-cache and disk effects fall on both
// alike. Medians keep one preempted batch from moving the figure.
template <class M, class B> Paired run_paired(benchmark::State& state, M&& measured, B&& baseline) {
    std::vector<double> tm, tb;
    tm.reserve(static_cast<size_t>(state.max_iterations));
    tb.reserve(static_cast<size_t>(state.max_iterations));
    bool measured_first = true;
    for (auto _ : state) {
        if (measured_first) {
            tm.push_back(time_seconds(measured));
            tb.push_back(time_seconds(baseline));
        } else {
            tb.push_back(time_seconds(baseline));
            tm.push_back(time_seconds(measured));
        }
        measured_first = !measured_first;
    }
    const Paired p = {median(tm), median(tb)};
    state.counters["measured_ns"] = p.measured * 1e9;
    state.counters["baseline_ns"] = p.baseline * 1e9;
    state.counters["ratio"] = p.ratio();
    return p;
}

// ---- Bare save --------------------------------------------------------------------------------

// The baseline of a durable save: the system calls a careful save cannot do without. It creates
// its temporary exclusively, never through a link, and makes the rename durable with an fsync of
// the directory, as the writer does (here a batch of one rename, the dearest case). Exits on any
// failure.
inline void bare_save(const char* dir, const char* temp, const char* path, const uint8_t* data,
                      size_t size) {
    const int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size) || ::fdatasync(fd) != 0 ||
        ::close(fd) != 0 || ::rename(temp, path) != 0) {
        std::perror("bare save");
        std::exit(2);
    }
    const int dir_fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0 || ::fsync(dir_fd) != 0 || ::close(dir_fd) != 0) {
        std::perror("bare save: directory");
        std::exit(2);
    }
}

// ---- Figures ----------------------------------------------------------------------------------

struct Figure {
    std::string id;   // "1a", ...; a later record with the same id replaces an earlier one
    std::string what; // "encode_chunk / memcpy"
    double value;
    double budget;    // the figure passes when value <= budget; NaN: shown for information only
    std::string unit; // "x" for ratios, or "ms", ...
    std::string note; // absolute figures behind a ratio
};

inline std::vector<Figure>& figures() {
    static std::vector<Figure> all;
    return all;
}

// Google Benchmark calls a benchmark several times while it settles the iteration count; the
// last call is the measured one, so it is the one kept.
inline void record(Figure f) {
    for (Figure& old : figures()) {
        if (old.id == f.id) {
            old = std::move(f);
            return;
        }
    }
    figures().push_back(std::move(f));
}

inline std::string format_ms(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f ms", seconds * 1e3);
    return buf;
}

inline std::string format_ns(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f ns", seconds * 1e9);
    return buf;
}

inline std::string format_us(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f us", seconds * 1e6);
    return buf;
}

constexpr double NO_BUDGET = NAN;

// Prints the table; returns the number of figures over budget.
inline int print_figures(const char* title) {
    std::printf("\n%s\n", title);
    std::printf("%-4s %-52s %12s %12s  %s\n", "fig", "what", "measured", "budget", "result");
    int misses = 0;
    for (const Figure& f : figures()) {
        const bool info = std::isnan(f.budget);
        const bool pass = f.value <= f.budget;
        misses += info || pass ? 0 : 1;
        char measured[32], budget[32];
        const bool whole = f.value == std::floor(f.value) && std::fabs(f.value) < 1e9;
        std::snprintf(measured, sizeof measured, whole ? "%.0f %s" : "%.4g %s", f.value,
                      f.unit.c_str());
        if (info) {
            std::snprintf(budget, sizeof budget, "-");
        } else {
            std::snprintf(budget, sizeof budget, "<= %.3g %s", f.budget, f.unit.c_str());
        }
        std::printf("%-4s %-52s %12s %12s  %s\n", f.id.c_str(), f.what.c_str(), measured, budget,
                    info   ? "info"
                    : pass ? "PASS"
                           : "MISS");
        if (!f.note.empty()) std::printf("     %s\n", f.note.c_str());
    }
    std::fflush(stdout);
    return misses;
}

// The whole main of a benchmark program: flags, the run inside a WorkDir, the table.
inline int run_main(int argc, char** argv, const char* title) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    int misses = 0;
    {
        WorkDir dir;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        misses = print_figures(title);
    }
    return misses == 0 ? 0 : 1;
}

} // namespace bench
