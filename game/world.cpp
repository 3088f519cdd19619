#include "game/world.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "game/fd_io.h"

namespace game {

// ---- Chunks -----------------------------------------------------------------------------------

[[noreturn]] static void local_pos_out_of_range(int64_t lx, int64_t ly) {
    std::fprintf(stderr, "chunk tile index out of range: local (%lld, %lld), valid 0 ... %lld\n",
                 static_cast<long long>(lx), static_cast<long long>(ly),
                 static_cast<long long>(CHUNK_SIZE - 1));
    std::abort();
}

Tile& get_chunk_tile(Chunk& chunk, int64_t lx, int64_t ly) {
    if (lx < 0 || lx >= CHUNK_SIZE || ly < 0 || ly >= CHUNK_SIZE) local_pos_out_of_range(lx, ly);
    return chunk.tiles[lx][ly];
}

void set_chunk_tile(Chunk& chunk, const Tile& tile, int64_t lx, int64_t ly) {
    get_chunk_tile(chunk, lx, ly) = tile;
}

Chunk generate_chunk(Vec2i pos) {
    Chunk chunk = {};
    chunk.pos = pos;
    for (int64_t lx = 0; lx < CHUNK_SIZE; lx++) {
        for (int64_t ly = 0; ly < CHUNK_SIZE; ly++)
            set_chunk_tile(chunk, nothing_tile, lx, ly);
    }
    set_chunk_tile(chunk, tree_tile, 16, 16);
    return chunk;
}

// ---- World directories ------------------------------------------------------------------------

size_t Vec2iHash::operator()(Vec2i v) const noexcept {
    // Mix both coordinates fully, so neighbouring chunks land in unrelated buckets.
    uint64_t h = static_cast<uint64_t>(v.x) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<uint64_t>(v.y) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return static_cast<size_t>(h);
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Synced into its parent at once: a directory entry that a power cut can take would take every
// chunk file below it, saved or not.
static void make_directory(const std::string& path) {
    if (::mkdir(path.c_str(), 0775) != 0) return;
    const size_t slash = path.rfind('/');
    sync_directory(slash == std::string::npos ? "." : path.substr(0, slash));
}

void ensure_directory(const std::string& path) {
    if (!is_directory(path)) make_directory(path);
}

static void say_world_refused(const std::string& path, int error) {
    if (error == EWOULDBLOCK) {
        print_error_line("Could not lock world " + path + ": another program kept it locked for " +
                         std::to_string(LOCK_PATIENCE.count()) +
                         " s; not opening it, as another game could open it at the same time");
    } else {
        print_error_line("Could not lock world " + path + " (" + std::strerror(error) +
                         "); not opening it, as another game could open it at the same time");
    }
}

// Two games saving the same world would revert each other's changes, so no game runs on a world
// it could not lock. False, after the line saying why, when it cannot.
static bool lock_world(const World& world) {
    const WorldLock lock = lock_world_dir(world.data_path);
    if (!lock.kept_aside.empty()) {
        print_error_line("World lock " + world.data_path + "/lock " + lock.kept_why +
                         "; kept it as " + lock.kept_aside + " and made a fresh lock");
    }
    switch (lock.status) {
    case LockStatus::LOCKED:
        return true;
    case LockStatus::BUSY:
        print_error_line("World " + world.data_path +
                         " is open in another game; close that one first");
        return false;
    case LockStatus::BUSY_SAVING:
        print_error_line("World " + world.data_path +
                         " is still being saved by another game; start again once it has exited");
        return false;
    case LockStatus::FAILED:
        say_world_refused(world.data_path, lock.error);
        return false;
    }
    return false;
}

// The directory starting games lock, as a line names it.
static std::string start_dir_text(const std::string& dir) {
    char cwd[PATH_MAX];
    const std::string here = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    return dir == "." ? "the working directory " + here : dir + " in the working directory " + here;
}

static void say_start_refused(const World& world, const std::string& dir, int error) {
    const std::string why = error == EWOULDBLOCK ? ": another program kept it locked for " +
                                                       std::to_string(LOCK_PATIENCE.count()) + " s"
                                                 : std::string(" (") + std::strerror(error) + ")";
    print_error_line("Could not lock " + start_dir_text(dir) + why + "; not opening world " +
                     world.data_path + ", as another game could open it at the same time");
}

// One starting game at a time finds out whether the world is new and makes what it lacks, so a
// game that is refused has printed nothing else and made nothing of its own. The lock is on the
// working directory, or, where that may not be read (so not opened to lock), on data in it, made
// first: mkdir is atomic, so of two games starting together one makes it. Another program that
// keeps it locked, or neither being readable, refuses the start: -2, after the line saying why.
// Returns the descriptor that holds the lock, or -1 when neither can be locked for another reason
// (data is no directory, say): the world's own lock then still decides.
static int lock_start(const World& world) {
    std::string dir = ".";
    int fd = lock_directory(dir);
    int error = errno;
    if (fd < 0 && error == EACCES) {
        dir = "data";
        ensure_directory(dir);
        fd = lock_directory(dir);
        error = errno;
    }
    if (fd < 0 && (error == EWOULDBLOCK || error == EACCES)) {
        say_start_refused(world, dir, error);
        return -2;
    }
    return fd;
}

World create_world(const std::string& name) {
    World world;
    world.data_path = "data/worlds/" + name;
    const int starting = lock_start(world);
    world.refused = starting == -2;
    if (world.refused) return world;
    if (is_directory(world.data_path)) {
        world.refused = !lock_world(world);
    } else {
        ensure_directory("data");
        ensure_directory("data/worlds");
        print_line("Data dir: " + world.data_path + " does not exist");
        make_directory(world.data_path);
        // Without a world directory save_world stops the game with its own message.
        if (is_directory(world.data_path)) world.refused = !lock_world(world);
    }
    if (starting >= 0) ::close(starting);
    if (world.refused) return world;
    ensure_directory(chunks_dir_path(world));
    // The lock proves that no writer owns them.
    remove_leftover_temporaries(chunks_dir_path(world));
    return world;
}

std::string chunks_dir_path(const World& world) {
    return world.data_path + "/chunks";
}

std::string chunk_file_path(const World& world, Vec2i pos) {
    return chunk_file_name(chunks_dir_path(world), pos);
}

std::string chunk_damaged_path(const World& world, Vec2i pos, int n) {
    return chunk_damaged_name(chunks_dir_path(world), pos, n);
}

bool save_chunk(const Chunk& chunk, const World& world) {
    if (world.do_not_save.contains(chunk.pos)) return false;
    uint8_t image[CHUNK_FILE_SIZE];
    encode_chunk(chunk, image);
    queue_chunk_image(*world.writer, chunk.pos, image);
    return true;
}

// The file stays untouched in place, and the chunk used in its stead is never written over it.
static void leave_untouched(World& world, Vec2i pos, const std::string& line) {
    world.do_not_save.insert(pos);
    print_error_line(line);
}

constexpr const char* NOT_SAVED_OVER = ", which is never saved over it";

// Hands the chunk's first image to the writer, which keeps the entry under its name aside before
// it writes there: a copy of an over-long file, whose first bytes the chunk holds, or the entry
// itself. poll_saves prints the line once the writer has done it, or could not.
static void save_after_keeping_aside(World& world, const Chunk& chunk, const ChunkFileRead& read) {
    world.keeping_aside[chunk.pos] = read;
    uint8_t image[CHUNK_FILE_SIZE];
    encode_chunk(chunk, image);
    queue_chunk_image(*world.writer, chunk.pos, image,
                      read.status == ChunkFileStatus::LONG ? AsideFirst::COPY : AsideFirst::MOVE);
}

// An image still on its way to the disk is newer than the file, which may not even exist yet.
static ChunkFileRead read_newest_image(const World& world, Vec2i pos, const std::string& path,
                                       uint8_t (&image)[CHUNK_FILE_SIZE]) {
    if (find_pending_image(*world.writer, pos, image)) {
        ChunkFileRead pending;
        pending.status = ChunkFileStatus::OK;
        pending.size = CHUNK_FILE_SIZE;
        return pending;
    }
    return read_chunk_file(path, image);
}

Chunk load_chunk(Vec2i pos, World& world) {
    const std::string dir = chunks_dir_path(world);
    const std::string path = chunk_file_name(dir, pos);
    uint8_t image[CHUNK_FILE_SIZE];
    const ChunkFileRead read = read_newest_image(world, pos, path, image);
    world.do_not_save.erase(pos); // what this read found decides

    // One chunk for every way out, so it is built in the caller's place, not copied there.
    Chunk chunk;
    switch (read.status) {
    case ChunkFileStatus::OK:
    case ChunkFileStatus::LONG:
        decode_chunk(image, chunk);
        if (!(chunk.pos == pos)) {
            // Saving under the stored coordinates would overwrite another chunk's file.
            print_error_line("Chunk file " + path + " holds chunk " + to_text(chunk.pos) +
                             "; relocated it to " + to_text(pos));
            chunk.pos = pos;
        }
        // The next save keeps only the first bytes: the whole file goes aside first.
        if (read.status == ChunkFileStatus::LONG) save_after_keeping_aside(world, chunk, read);
        return chunk;

    case ChunkFileStatus::MISSING: // never visited: the ordinary case
        chunk = generate_chunk(pos);
        save_chunk(chunk, world);
        return chunk;

    case ChunkFileStatus::TRANSIENT:
        chunk = generate_chunk(pos);
        leave_untouched(world, pos,
                        "Could not read chunk file " + path + " (" + std::strerror(read.error) +
                            "); left it untouched and using a fresh chunk in memory" +
                            NOT_SAVED_OVER);
        return chunk;

    case ChunkFileStatus::SHORT:
    case ChunkFileStatus::SPECIAL:
        // Damaged, or never the game's: the entry itself goes aside before a fresh chunk is saved.
        chunk = generate_chunk(pos);
        save_after_keeping_aside(world, chunk, read);
        return chunk;
    }
    return chunk;
}

// ---- Saving in the background -----------------------------------------------------------------

void start_saving_in_background(World& world) {
    world.writer = start_chunk_writer(chunks_dir_path(world));
}

// The line about a file load_chunk could not use, once the writer has kept it (or a copy) aside,
// or could not: the file is then left untouched.
static void report_aside(World& world, const SaveReport& r) {
    const auto it = world.keeping_aside.find(r.pos);
    if (it == world.keeping_aside.end()) return; // not asked for by this world
    const ChunkFileRead read = it->second;
    world.keeping_aside.erase(it);
    const bool kept = r.news == SaveNews::KEPT_ASIDE;
    if (!kept && r.changed) world.changed_in_memory_only.insert(r.pos);
    const std::string path = chunk_file_path(world, r.pos);
    const std::string aside = chunk_damaged_path(world, r.pos, r.damaged_n);
    const std::string why = std::string(" (") + std::strerror(r.result.error) + ")";
    const std::string first = std::to_string(CHUNK_FILE_SIZE);
    if (read.status == ChunkFileStatus::LONG) {
        const std::string what = "Chunk file " + path + " is " + std::to_string(read.size) +
                                 " bytes, longer than " + first;
        if (kept) {
            print_error_line(what + "; kept a copy of it as " + aside + " and using its first " +
                             first + " bytes");
        } else {
            leave_untouched(world, r.pos,
                            what + ", and could not be copied aside" + why +
                                "; left it untouched and using its first " + first +
                                " bytes in memory" + NOT_SAVED_OVER);
        }
        return;
    }
    const std::string reason =
        read.status == ChunkFileStatus::SPECIAL
            ? "not a regular file"
            : "only " + std::to_string(read.size) + " of " + first + " bytes";
    const std::string what = "Chunk file " + path + " is damaged (" + reason + ")";
    if (kept) {
        print_error_line(what + "; kept it as " + aside + " and generated a fresh chunk");
    } else {
        leave_untouched(world, r.pos,
                        what + " and could not be kept aside" + why +
                            "; left it untouched and using a fresh chunk in memory" +
                            NOT_SAVED_OVER);
    }
}

static std::string failed_attempts(int n) {
    return std::to_string(n) + (n == 1 ? " failed attempt" : " failed attempts");
}

void poll_saves(World& world) {
    for (const SaveReport& r : poll_chunk_writer(*world.writer)) {
        switch (r.news) {
        case SaveNews::DURABLE:
            break;
        case SaveNews::FAILING: {
            const std::string why = std::string(" (") + file_step_name(r.result.step) + ": " +
                                    std::strerror(r.result.error) + "); ";
            if (r.chunks == 1) {
                print_error_line("Could not save chunk " + chunk_file_path(world, r.pos) + why +
                                 "the change is kept in memory and the save retried");
            } else {
                print_error_line("Could not save " + std::to_string(r.chunks) + " chunks, " +
                                 chunk_file_path(world, r.pos) + " the first" + why +
                                 "the changes are kept in memory and the saves retried");
            }
            break;
        }
        case SaveNews::SAVED_AGAIN:
            if (r.chunks == 1) {
                print_error_line("Saved chunk " + chunk_file_path(world, r.pos) + " after " +
                                 failed_attempts(r.failures));
            } else {
                print_error_line("Saved the " + std::to_string(r.chunks) + " chunks after " +
                                 failed_attempts(r.failures));
            }
            break;
        case SaveNews::KEPT_ASIDE:
        case SaveNews::ASIDE_FAILED:
            report_aside(world, r);
            break;
        }
    }
}

static std::string chunk_file_list(const World& world, const std::vector<Vec2i>& chunks) {
    std::string list;
    for (const Vec2i pos : chunks)
        list += (list.empty() ? "" : ", ") + chunk_file_path(world, pos);
    return list;
}

static std::string chunk_count(size_t n) {
    return std::to_string(n) + (n == 1 ? " chunk" : " chunks");
}

// ---- The exit ---------------------------------------------------------------------------------

// A save that cannot be written loses nothing when the file already holds those bytes durably
// (the start tree planted where a tree stands, on a read-only disk), or when there is no usable
// file (none, or a damaged one not kept aside yet) and the chunk is still as it was generated: it
// is generated again. A file that holds an older change would come back instead, so an undo of it
// is lost like any change.
static bool pending_image_loses_nothing(const World& world, const UnsavedChunk& u) {
    std::vector<ChunkImage> images(2); // pending, on disk or generated
    if (!find_pending_image(*world.writer, u.pos, images[0].bytes)) return true;
    const ChunkFileRead read = read_chunk_file(chunk_file_path(world, u.pos), images[1].bytes);
    if (read.status == ChunkFileStatus::MISSING || read.status == ChunkFileStatus::SHORT ||
        read.status == ChunkFileStatus::SPECIAL) {
        encode_chunk(generate_chunk(u.pos), images[1].bytes);
        return std::memcmp(images[0].bytes, images[1].bytes, CHUNK_FILE_SIZE) == 0;
    }
    // Renamed into place without a directory sync after it: those bytes may not survive.
    if (u.renamed_unsynced) return false;
    return read.status == ChunkFileStatus::OK &&
           std::memcmp(images[0].bytes, images[1].bytes, CHUNK_FILE_SIZE) == 0;
}

void begin_exit(World& world) {
    // Without a writer (a world that could not be saved) there is nothing on its way.
    if (world.exit.began || !world.writer) return;
    // A game started meanwhile says why it cannot open the world.
    mark_world_saving(world.data_path);
    hurry_chunk_writer(*world.writer);
    ExitState& exit = world.exit;
    exit.began = true;
    snapshot_chunk_writer(*world.writer, exit.snapshot);
    exit.at_risk.clear();
    for (const UnsavedChunk& u : exit.snapshot.chunks) {
        if (!pending_image_loses_nothing(world, u)) exit.at_risk.push_back(u.pos);
    }
    // The frames of the wait look again into the same room, so they allocate nothing.
    exit.snapshot.chunks.reserve(exit.snapshot.chunks.size());
}

static bool in_snapshot(const WriterSnapshot& snapshot, Vec2i pos, bool* failing) {
    for (const UnsavedChunk& u : snapshot.chunks) {
        if (!(u.pos == pos)) continue;
        if (failing != nullptr) *failing = u.failures > 0;
        return true;
    }
    return false;
}

ExitWait look_at_exit(World& world) {
    if (!world.writer) return {};
    poll_saves(world);
    ExitState& exit = world.exit;
    snapshot_chunk_writer(*world.writer, exit.snapshot);
    ExitWait wait;
    for (const Vec2i pos : exit.at_risk) {
        bool failing = false;
        if (!in_snapshot(exit.snapshot, pos, &failing)) continue;
        wait.chunks++;
        wait.failing = wait.failing || failing;
    }
    if (wait.failing) wait.trouble = exit.snapshot.trouble;
    return wait;
}

// The chunks at risk that the writer's latest snapshot still has not on disk.
static std::vector<Vec2i> at_risk_not_on_disk(const ExitState& exit) {
    std::vector<Vec2i> chunks;
    for (const Vec2i pos : exit.at_risk) {
        if (in_snapshot(exit.snapshot, pos, nullptr)) chunks.push_back(pos);
    }
    return chunks;
}

void say_exit_wait(World& world, const ExitWait& wait, const char* advice) {
    const std::vector<Vec2i> waiting = at_risk_not_on_disk(world.exit);
    std::string line = "Waiting for the disk to save " + chunk_count(waiting.size()) + ": " +
                       chunk_file_list(world, waiting);
    if (wait.failing) {
        line += std::string(" (") + file_step_name(wait.trouble.step) + ": " +
                std::strerror(wait.trouble.error) + ")";
    }
    if (advice != nullptr) line += std::string("; ") + advice;
    print_error_line(line);
}

bool finish_saves(World& world, std::chrono::milliseconds patience) {
    std::vector<Vec2i> lost;
    // Gone when an earlier finish, or save_world's stop, has stopped it.
    if (world.writer) {
        begin_exit(world);
        if (patience.count() > 0) flush_chunk_writer(*world.writer, patience);
        stop_chunk_writer(*world.writer, STOP_PATIENCE);
        // The last reports, before anything is counted: a copy aside that failed in the batch
        // under way loses the changes queued after it.
        poll_saves(world);
        snapshot_chunk_writer(*world.writer, world.exit.snapshot);
        lost = at_risk_not_on_disk(world.exit);
        // Frees the writer once its thread has ended; one still inside a hung call keeps it.
        world.writer.reset();
    }
    for (const Vec2i pos : world.changed_in_memory_only) {
        if (std::find(lost.begin(), lost.end(), pos) == lost.end()) lost.push_back(pos);
    }
    if (lost.empty()) return true;
    print_error_line("Could not save " + chunk_count(lost.size()) + " before exit; " +
                     (lost.size() == 1 ? "its change is" : "their changes are") +
                     " lost: " + chunk_file_list(world, lost));
    return false;
}

// ---- Loaded-chunk table -----------------------------------------------------------------------

// Out of line: its two chunk-sized locals would otherwise give every lookup a 24 KB stack frame.
[[gnu::noinline]] static Chunk& load_into_table(World& world, Vec2i pos) {
    return world.chunks.emplace(pos, load_chunk(pos, world)).first->second;
}

// Every tile access comes through here. unordered_map::find stays an out-of-line call with a
// call for the hash inside; walking the key's bucket by hand is the same lookup, inlined.
Chunk& get_chunk(World& world, Vec2i pos) {
    if (!world.chunks.empty()) {
        const size_t b = world.chunks.bucket(pos);
        for (auto it = world.chunks.begin(b); it != world.chunks.end(b); ++it) {
            if (it->first == pos) return it->second;
        }
    }
    return load_into_table(world, pos);
}

Chunk& get_chunk_from_world_pos(World& world, Vector2 t) {
    return get_chunk(world, world_pos_to_chunk_pos(t));
}

// Tile lookups find their chunk through floats, as world_pos_to_chunk_pos does. While a coordinate
// is exact in float, that is a floored division by CHUNK_SIZE, i.e. an arithmetic shift: the same
// chunk without the float round trip, which was most of a lookup's cost. Other coordinates take
// the float path itself, so the answer never differs. One coordinate at a time: given the pair,
// the compiler moves it through vector registers and the stack, which costs more than it saves.
constexpr int CHUNK_SHIFT = std::countr_zero(static_cast<uint64_t>(CHUNK_SIZE));
static_assert(int64_t{1} << CHUNK_SHIFT == CHUNK_SIZE);

static int64_t chunk_coord(int64_t v) {
    constexpr int64_t EXACT = int64_t{1} << 24; // every integer below is exact in float
    if (v > -EXACT && v < EXACT) return v >> CHUNK_SHIFT;
    return world_pos_to_chunk_pos({static_cast<float>(v), 0}).x;
}

// For a float coordinate that is whole-numbered and within int32, as the player's probes always
// are; sets *whole to false for any other, which then takes the float path.
static int64_t whole_coord(float f, bool* whole) {
    constexpr float LIMIT = 2147483648.0f; // exact in float; NaN fails both tests
    if (!(f > -LIMIT && f < LIMIT)) {
        *whole = false;
        return 0;
    }
    const auto i = static_cast<int32_t>(f);
    if (static_cast<float>(i) != f) *whole = false;
    return i;
}

Tile& get_world_tile(World& world, Vec2i t) {
    Chunk& chunk = get_chunk(world, {chunk_coord(t.x), chunk_coord(t.y)});
    const Vec2i local = get_local_chunk_pos(t);
    return get_chunk_tile(chunk, local.x, local.y);
}

static bool same_tile(const Tile& a, const Tile& b) {
    return a.atlas == b.atlas && a.color.r == b.color.r && a.color.g == b.color.g &&
           a.color.b == b.color.b && a.color.a == b.color.a && a.type == b.type &&
           a.interactable == b.interactable && a.interaction == b.interaction;
}

bool set_tile(World& world, const Tile& tile, Vec2i t) {
    Chunk& chunk = get_chunk_from_world_pos(world, vec2i_to_vec2(t));
    const Vec2i local = get_local_chunk_pos(t);
    Tile& cell = get_chunk_tile(chunk, local.x, local.y);
    // A chunk that is never saved keeps a real change in memory only: exit must say it is lost.
    if (world.do_not_save.contains(chunk.pos) && !same_tile(cell, tile))
        world.changed_in_memory_only.insert(chunk.pos);
    cell = tile;
    return save_chunk(chunk, world);
}

// Any float: what will_collide does when the probe is not a whole int32 tile. Out of line, so the
// common path keeps its registers.
[[gnu::noinline]] static bool will_collide_any(World& world, Vector2 t) {
    Chunk& chunk = get_chunk(world, world_pos_to_chunk_pos(t));
    const Vec2i local = get_local_chunk_pos(vec2_to_vec2i(t));
    return get_chunk_tile(chunk, local.x, local.y).type == SOLID;
}

bool will_collide(World& world, Vector2 t) {
    bool whole = true;
    const int64_t x = whole_coord(t.x, &whole);
    const int64_t y = whole_coord(t.y, &whole);
    if (!whole) return will_collide_any(world, t);
    Chunk& chunk = get_chunk(world, {x >> CHUNK_SHIFT, y >> CHUNK_SHIFT});
    return get_chunk_tile(chunk, x & (CHUNK_SIZE - 1), y & (CHUNK_SIZE - 1)).type == SOLID;
}

void unload_chunk(Vec2i pos, World& world) {
    auto it = world.chunks.find(pos);
    if (it == world.chunks.end()) return;
    // The writer keeps every image until it is on disk, so only a chunk that is never saved can
    // refuse here: it stays loaded, as dropping it would lose its changes for good.
    if (!save_chunk(it->second, world)) return;
    world.chunks.erase(it);
}

bool save_world(World& world) {
    if (!is_directory(world.data_path)) {
        print_error_line("World has invalid data_path");
        world.writer.reset(); // nothing can be written without the directory
        return false;
    }
    for (const auto& [pos, chunk] : world.chunks)
        save_chunk(chunk, world);
    return true;
}

} // namespace game
