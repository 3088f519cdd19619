// The file-system operations of one recorded session, read from an strace log, and the ways the
// explorer rewrites them into broken save protocols.
//
// Sections: operations | reading a log | rewriting | save order
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "game/math.h"

namespace crash {

// ---- Operations -------------------------------------------------------------------------------

enum class OpKind : uint8_t {
    OPEN,   // path, handle, create, truncate
    WRITE,  // handle, offset, data
    TRUNC,  // handle, offset = new size
    SYNC,   // handle: fsync or fdatasync
    CLOSE,  // handle
    RENAME, // path -> path2
    LINK,   // path -> path2: a hard link, a second name of the same file
    UNLINK, // path
    MKDIR,  // path
    RMDIR,  // path
    CLAIM,  // path: the protocol now reports the chunk file at path durable (inserted by claims)
};

struct Op {
    OpKind kind = OpKind::OPEN;
    std::string path = {}, path2 = {}; // relative to the session's directory, normalised
    int handle = -1;                   // one per successful open, never reused
    bool create = false, truncate = false;
    bool directory = false; // OPEN: of a directory (O_DIRECTORY, or one made or known before)
    uint64_t offset = 0;
    std::vector<uint8_t> data = {};
    int line = 0; // in the log, for reports
};

using Trace = std::vector<Op>;

// ---- Reading a log ----------------------------------------------------------------------------

// Reads a log written by `strace -f -qq -s 65536 -xx -o LOG` run in the session's directory. Only
// successful calls on relative paths (and the descriptors they opened) are kept: the session's
// files are all below its directory. Returns false with a message in *error on a line it cannot
// read or a call it cannot model on a kept file (a truncated string, writev, an exchange).
bool read_trace(const std::string& log_path, Trace& trace, std::string* error);

// ---- Rewriting --------------------------------------------------------------------------------

enum class Protocol : uint8_t {
    RECORDED,      // as the game did it
    NO_FLUSH,      // no fsync or fdatasync of a file before its rename
    NO_DIR_SYNC,   // no fsync of a directory
    IN_PLACE,      // the chunk file itself opened and written, no temporary, no rename
    NO_COPY_FLUSH, // no fsync or fdatasync of a copy kept aside before its rename
    NO_ASIDE_SYNC, // no fsync of the directory after an entry was kept aside
};
const char* protocol_name(Protocol p);

// Where the protocol reports each chunk file durable, as CLAIM operations: after the first fsync
// of the file's directory that follows its rename, or, for a directory the trace never syncs after
// a rename into it (a protocol that reports a save done when the rename returns), right after the
// rename.
void insert_claims(Trace& trace);

// The same session under a broken protocol, claims kept where the recorded protocol made them:
// what a broken writer would report.
Trace rewrite(const Trace& trace, Protocol p);

// Whether the path's last name is one the game keeps an entry aside as: X_Y.damaged-N for a chunk
// file, NAME.damaged-N for any other (the world lock).
bool is_kept_aside_name(const std::string& path);

// ---- Save order -------------------------------------------------------------------------------

// Checks each rename onto a chunk file: its source was created by this session, written whole
// (chunk_size bytes), flushed, closed, then renamed; with dir_sync, the chunks directory is
// synced after the rename. Returns one line per departure; counts the saves seen in *saves.
std::vector<std::string> check_save_order(const Trace& trace, uint64_t chunk_size, bool dir_sync,
                                          int* saves);

// Checks each entry kept aside (a rename or link onto a kept-aside name): a copy made for it was
// flushed after its last write and closed, and the directory was synced after it, before anything
// was made or renamed under the original name. Returns one line per departure; counts them in
// *asides.
std::vector<std::string> check_aside_order(const Trace& trace, int* asides);

// "data/worlds/w/chunks/3_-1.chunk" -> (3, -1): a chunk file's position, by the game's own reading
// of its name; nothing for any other path.
std::optional<game::Vec2i> chunk_pos_of(const std::string& path);
std::string parent_path(const std::string& path);

} // namespace crash
