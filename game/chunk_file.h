// Chunk files: the format, their names, reading one, writing one durably (the protocol's steps are
// listed under "writing"), keeping one aside. Prints nothing: each call returns what happened, and
// game/world decides what to say and do.
//
// Sections: format | names | reading | writing | keeping aside
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "game/math.h"
#include "game/tiles.h"

namespace game {

// ---- Format -----------------------------------------------------------------------------------
//
// A chunk file is exactly CHUNK_FILE_SIZE bytes, little-endian, no header: chunk x and y as
// 8-byte signed integers, then 1024 tile records of TILE_RECORD_SIZE bytes in the order
// tiles[0][0], tiles[0][1], ... tiles[31][31]. A record is atlas column and row (8-byte signed
// each), colour r, g, b, a, then one byte each for type, interactable and interaction.

constexpr size_t TILE_RECORD_SIZE = 23;
constexpr size_t CHUNK_FILE_SIZE = 16 + CHUNK_SIZE * CHUNK_SIZE * TILE_RECORD_SIZE; // 23568

void encode_chunk(const Chunk& chunk, uint8_t (&out)[CHUNK_FILE_SIZE]);
// Decodes the first CHUNK_FILE_SIZE bytes of a file image; pos is the one stored.
void decode_chunk(const uint8_t (&in)[CHUNK_FILE_SIZE], Chunk& chunk);
// The same, field by field on any host: what the two above do on a big-endian one.
void encode_chunk_by_field(const Chunk& chunk, uint8_t (&out)[CHUNK_FILE_SIZE]);
void decode_chunk_by_field(const uint8_t (&in)[CHUNK_FILE_SIZE], Chunk& chunk);

// ---- Names ------------------------------------------------------------------------------------
//
// In a world's chunks directory ("data/worlds/NAME/chunks"): X_Y.chunk is chunk (X, Y);
// X_Y.tmp-HHHHHHHH (eight hex digits; X_Y.tmp from older versions) is one being written;
// X_Y.damaged-N is a file that could not be used and was kept aside. X and Y are decimal as
// std::to_string writes them, N counts from 1.

enum class ChunkFileKind : uint8_t {
    CHUNK,   // X_Y.chunk
    TEMP,    // X_Y.tmp-HHHHHHHH, a write that never finished
    DAMAGED, // X_Y.damaged-N, kept aside by the game
    UNKNOWN, // anything the game would never write or read
};

struct ChunkFileName {
    ChunkFileKind kind = ChunkFileKind::UNKNOWN;
    Vec2i pos = {0, 0};
    int damaged_n = 0;
};

// Recognises exactly the names the game builds, so "01_2.chunk" or "-0_0.chunk", which the game
// would never open, are UNKNOWN.
ChunkFileName parse_chunk_file_name(const std::string& name);

// chunks_dir is the world's chunks directory.
std::string chunk_file_name(const std::string& chunks_dir, Vec2i pos); // ".../X_Y.chunk"
std::string chunk_damaged_name(const std::string& chunks_dir, Vec2i pos, int n);

// Removes every regular file named as a temporary (X_Y.tmp-HHHHHHHH or X_Y.tmp): only a writer
// that died leaves one, so this is for a world this process has just locked. Any other kind of
// entry under such a name is left as it is. Returns how many were removed.
int remove_leftover_temporaries(const std::string& chunks_dir);

// ---- Reading ----------------------------------------------------------------------------------
//
// Every kind of entry a chunk's name can hold, classified once for the game and tessan-world.

enum class ChunkFileStatus : uint8_t {
    OK,        // exactly CHUNK_FILE_SIZE bytes, read
    LONG,      // a longer regular file; its first CHUNK_FILE_SIZE bytes were read
    MISSING,   // no entry of that name (or no chunks directory): never visited
    SHORT,     // a regular file shorter than a chunk: damaged
    SPECIAL,   // a symlink, FIFO, socket, device or directory: never followed or read
    TRANSIENT, // open or read failed in a way that says nothing about the bytes (EACCES,
               // EMFILE, ENFILE, ENOMEM, EIO, ...)
};

struct ChunkFileRead {
    ChunkFileStatus status = ChunkFileStatus::TRANSIENT;
    uint64_t size = 0; // bytes read, or the file's whole size when LONG
    int error = 0;     // errno of a TRANSIENT failure
};

// Reads the first CHUNK_FILE_SIZE bytes of the file into image. Opens without following a link
// and without blocking, and checks the entry is a regular file before any read; never changes
// the file.
ChunkFileRead read_chunk_file(const std::string& path, uint8_t (&image)[CHUNK_FILE_SIZE]);

// ---- Writing ----------------------------------------------------------------------------------
//
// The durability protocol: a save survives a crash, a full disk and a power cut at any point, and
// leaves the old file or the new one, never a torn one. Each step is checked and named by its
// FileStep:
//   1. OPEN      create a fresh temporary X_Y.tmp-HHHHHHHH beside the chunk file, exclusively
//   2. WRITE     write every byte of the image
//   3. FLUSH     fdatasync it, so its bytes are on disk before a name points at them
//   4. CLOSE     close it: some file systems report a failed write only here
//   5. RENAME    rename it over X_Y.chunk, which then names the old file or the new one
//   6. SYNC_DIR  fsync the chunks directory, so the rename itself survives a power cut
// On a failure in steps 1-5 the temporary is removed. A save is done only once step 6 has
// succeeded after its step 5. Steps 1-5 are write_chunk_file and step 6 is sync_directory: the
// background writer (game/chunk_writer) runs step 6 once for all the renames of a batch.

enum class FileStep : uint8_t { OPEN, WRITE, FLUSH, CLOSE, RENAME, SYNC_DIR };

struct FileResult {
    bool ok;       // true: the step(s) succeeded
    FileStep step; // the step that failed (meaningless when ok)
    int error;     // errno of that failure, 0 when ok
};

// "open", "write", "flush", "close", "rename", "sync directory"
const char* file_step_name(FileStep step);

// Steps 1-5 for one chunk file. Blocking; one thread at a time per chunk. Prints nothing.
FileResult write_chunk_file(const std::string& chunks_dir, Vec2i pos,
                            const uint8_t (&image)[CHUNK_FILE_SIZE]);

// Step 6, for every rename into dir since its last sync: open, fsync, close. Also what makes a
// directory just made durable in its parent. Prints nothing.
FileResult sync_directory(const std::string& dir);

// ---- Keeping aside ----------------------------------------------------------------------------
//
// An entry kept aside is durable under its new name before the call returns: moved (or its copy
// written, flushed, closed and renamed) to X_Y.damaged-N, then the directory synced. Only then may
// the caller replace the original name. A failure at any step, the sync included, leaves the
// original name as it was (a move is undone, a copy removed): the caller must then neither free
// nor replace that name.

struct KeptAside {
    bool ok = false;
    std::string name;                 // where the file (or its copy) went, when ok
    int damaged_n = 0;                // its N, when ok
    FileStep step = FileStep::RENAME; // the step that failed, when not ok
    int error = 0;                    // why not, when not ok
};

// Moves the entry at path (the entry itself, never what a link points to) to the first free
// X_Y.damaged-N of pos, and syncs the chunks directory. Never replaces an existing name, however
// many there are. Fails at RENAME or SYNC_DIR.
KeptAside keep_aside(const std::string& chunks_dir, Vec2i pos, const std::string& path);
// The same for any entry: to the first free STEM.damaged-N, syncing STEM's directory.
KeptAside keep_aside_as(const std::string& stem, const std::string& path);

// Copies the whole regular file at path to the first free X_Y.damaged-N of pos and leaves the file
// where it is. Never replaces an existing name. Fails at OPEN (the file or the copy), WRITE (the
// copying), FLUSH, CLOSE, RENAME or SYNC_DIR.
KeptAside copy_aside(const std::string& chunks_dir, Vec2i pos, const std::string& path);

} // namespace game
