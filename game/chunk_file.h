// Chunk files: the format, their names, reading one, writing one, and keeping one aside. Prints
// nothing: each call returns what happened, and game/world decides what to say and do.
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

// ---- Names ------------------------------------------------------------------------------------
//
// In a world's chunks directory ("data/worlds/NAME/chunks"): X_Y.chunk is chunk (X, Y); X_Y.tmp
// is one being written; X_Y.damaged-N is a file that could not be used and was kept aside.
// X and Y are decimal as std::to_string writes them, N counts from 1.

enum class ChunkFileKind : uint8_t {
    CHUNK,   // X_Y.chunk
    TEMP,    // X_Y.tmp, a write that never finished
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

std::string chunk_file_name(const std::string& chunks_dir, Vec2i pos); // ".../X_Y.chunk"
std::string chunk_temp_name(const std::string& chunks_dir, Vec2i pos); // ".../X_Y.tmp"
std::string chunk_damaged_name(const std::string& chunks_dir, Vec2i pos, int n);

// ---- Reading ----------------------------------------------------------------------------------

enum class ChunkFileStatus : uint8_t {
    OK,      // CHUNK_FILE_SIZE bytes read
    MISSING, // no such file (or no such directory): never visited
    SHORT,   // fewer bytes than a chunk; size says how many
    FAILED,  // open or read failed; error says why
};

struct ChunkFileRead {
    ChunkFileStatus status = ChunkFileStatus::FAILED;
    uint64_t size = 0; // bytes read
    int error = 0;     // errno of a failed open or read
};

// Reads the first CHUNK_FILE_SIZE bytes of the file into image; never changes the file.
ChunkFileRead read_chunk_file(const std::string& path, uint8_t (&image)[CHUNK_FILE_SIZE]);

// Reads up to CHUNK_FILE_SIZE bytes from an open file, through interrupted and short reads.
// Returns the count read (less only at the end of the file), or -1 with errno set.
ssize_t read_chunk_image(int fd, uint8_t (&image)[CHUNK_FILE_SIZE]);

// ---- Writing ----------------------------------------------------------------------------------

// The steps of writing one chunk file, so an error line can say which one failed.
enum class FileStep : uint8_t { OPEN, WRITE, FLUSH, CLOSE, RENAME, SYNC_DIR };

struct FileResult {
    bool ok;       // true: the step(s) succeeded
    FileStep step; // the step that failed (meaningless when ok)
    int error;     // errno of that failure, 0 when ok
};

// "open", "write", "flush", "close", "rename", "sync directory"
const char* file_step_name(FileStep step);

// Writes one complete chunk file: a temporary beside it, every byte, fdatasync, close, then a
// rename over X_Y.chunk, so a crash or a full disk at any point leaves the old file or the new
// one, never a torn one. Removes its temporary on any failure. Does not fsync the directory:
// callers batch that with sync_directory. Blocking; one thread at a time per chunk. Prints
// nothing.
FileResult write_chunk_file(const std::string& chunks_dir, Vec2i pos,
                            const uint8_t (&image)[CHUNK_FILE_SIZE]);

// Makes the directory's entries (a rename into it) durable: open, fsync, close. Prints nothing.
FileResult sync_directory(const std::string& dir);

// ---- Keeping aside ----------------------------------------------------------------------------

struct KeptAside {
    bool ok = false;
    std::string name; // where the file went, when ok
    int error = 0;    // why it could not be moved, when not ok
};

// Moves the file at path to the first free X_Y.damaged-N of pos, so what the player had is
// never overwritten by a fresh chunk.
KeptAside keep_aside(const std::string& chunks_dir, Vec2i pos, const std::string& path);

} // namespace game
