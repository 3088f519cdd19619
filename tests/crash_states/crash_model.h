// What a power cut can leave on disk at each point of a trace, under two persistence models, and
// what the session expects of each chunk file there.
//
// A trace becomes a list of units, the pieces of change a disk may keep or lose: a directory
// entry made, removed or renamed, a size set, or one 4096-byte block of a write. A crash state is
// the units that reached the disk, applied in trace order to the empty directory the session
// started in, which holds what the session found there: that is taken to be on disk already.
//
// Sections: models | units | crash points | expectations
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "trace.h"

namespace crash {

// ---- Models -----------------------------------------------------------------------------------
//
// WEAK, the least POSIX promises: any unflushed block or size change of a file may be lost,
// independently of every other; a directory entry made, removed or renamed persists only once
// that directory is fsynced (a rename is atomic: both of its names change or neither); an fsync or
// fdatasync of a file makes its data and size durable, not its name. Nothing flushed is lost.
//
// EXT4, its default mount (data=ordered, delayed allocation, auto_da_alloc, no fast commit):
// - entries and sizes are journaled in one order, so the metadata that persists is a prefix of
//   the trace's metadata changes; an fsync or fdatasync of any file or directory commits the
//   journal, making every earlier metadata change durable;
// - a block appended to a file is allocated when it is written back, and data=ordered writes it
//   before the commit that records it: appended blocks persist in order per file, only with a
//   commit at or after their write, and never as garbage;
// - a block overwritten in place is written back whenever the kernel likes: each may be lost;
// - a rename over an existing file first writes back the renamed file's data (auto_da_alloc),
//   so when the rename persists, that data has too.
enum class Model : uint8_t { WEAK, EXT4 };
const char* model_name(Model m);

// ---- Units ------------------------------------------------------------------------------------

enum class UnitKind : uint8_t { LINK, UNLINK, RENAME, TRUNC, BLOCK };

struct Unit {
    UnitKind kind = UnitKind::LINK;
    size_t op = 0; // index of the operation that made it
    std::string path = {}, path2 = {};
    int inode = -1;      // the file the entry names, or whose data changes
    uint64_t offset = 0; // BLOCK: where; TRUNC: new size
    std::vector<uint8_t> data = {};
    bool dir = false;                    // LINK: of a directory
    bool append = false;                 // BLOCK: beyond the file's size when written
    bool replaces = false;               // RENAME: over an existing file
    int dir_inode = -1, dir_inode2 = -1; // the directories whose fsync makes an entry durable
};

struct Entry {
    bool dir = false;
    std::vector<uint8_t> data;
};
using Image = std::map<std::string, Entry>; // path -> what is there

struct Session {
    Trace trace;
    Image initial; // the session's directory before it began, all of it durable
    std::map<std::string, int> initial_inodes; // path -> inode, for each entry of initial
    std::vector<Unit> units;
    std::vector<std::pair<size_t, int>> syncs; // (op, inode) for each fsync or fdatasync
    // Per chunk file: each whole version it held, in order, with the op that made it current.
    std::map<std::string, std::vector<std::pair<size_t, std::vector<uint8_t>>>> versions;
    // Per chunk file: (op, version index) for each claim.
    std::map<std::string, std::vector<std::pair<size_t, int>>> claims;
};

// Replays the trace on a logical directory holding `initial` and collects its units, versions and
// claims. A whole version is what one open file was given from offset 0 in exactly chunk_size
// bytes.
bool build_session(const Trace& trace, const Image& initial, uint64_t chunk_size, Session& session,
                   std::string* error);

// ---- Crash points -----------------------------------------------------------------------------

uint64_t image_hash(const Image& image);

// The crash points worth exploring: after each operation that made a unit, synced or claimed.
std::vector<size_t> crash_points(const Session& s);

// Visits the states a crash after the first `ops` operations may leave under the model, each
// once: every one when there are at most `exhaustive` of them (sets *all), else `samples` drawn
// from rng plus the two extremes (nothing unflushed kept, everything kept). Returns how many.
size_t crash_states(const Session& s, Model m, size_t ops, uint64_t exhaustive, int samples,
                    std::mt19937_64& rng, bool* all,
                    const std::function<void(const Image&, uint64_t hash)>& visit);

// ---- Expectations -----------------------------------------------------------------------------

enum class Fault : uint8_t { TORN, MISSING, STALE, LOST };
const char* fault_name(Fault f);

struct Finding {
    Fault fault;
    std::string path;
    std::string detail;
};

// Each chunk file in the image against what the session had made and reported durable before
// the crash point. A chunk file still as the session found it is no fault until a save of it was
// reported durable.
std::vector<Finding> check_chunk_files(const Session& s, size_t ops, const Image& image);

// Each entry the session found (the player's) must still be in the image, as it was, under its own
// name or a kept-aside one (X_Y.damaged-N of a chunk file X_Y.chunk, NAME.damaged-N of any other):
// LOST otherwise.
std::vector<Finding> check_kept_entries(const Session& s, const Image& image);

} // namespace crash
