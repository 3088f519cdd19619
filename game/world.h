// Chunks, the world's directories, saving and loading a chunk (what to print, what to keep), and
// the table of loaded chunks that every tile access goes through. The files themselves are
// game/chunk_file's; writing them in the background is game/chunk_writer's.
//
// Sections: chunks | world directories | saving in the background | the exit | loaded-chunk table
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "game/chunk_file.h"
#include "game/chunk_writer.h"
#include "game/math.h"
#include "game/tiles.h"
#include "game/world_lock.h"

namespace game {

// ---- Chunks -----------------------------------------------------------------------------------

// Local coordinates outside 0 ... 31 are a programming error and stop the program.
Tile& get_chunk_tile(Chunk& chunk, int64_t lx, int64_t ly);
void set_chunk_tile(Chunk& chunk, const Tile& tile, int64_t lx, int64_t ly);

// Ground everywhere, one tree at local (16, 16).
Chunk generate_chunk(Vec2i pos);

// ---- World directories ------------------------------------------------------------------------

struct Vec2iHash {
    size_t operator()(Vec2i v) const noexcept;
};

// The exit's view of the writer: the changes at risk when it began, and where they stand now.
struct ExitState {
    bool began = false;
    std::vector<Vec2i> at_risk; // chunks whose changes would be lost were they not written
    WriterSnapshot snapshot;    // the writer's latest, its room kept from look to look
};

struct World {
    std::string data_path; // data/worlds/NAME
    // Node-based, so a reference to a loaded chunk stays valid while others are inserted.
    std::unordered_map<Vec2i, Chunk, Vec2iHash> chunks;
    // Chunks whose file is left untouched in place because it could not be read for a reason that
    // says nothing about its bytes, or could not be kept aside: the chunk used in its stead is
    // never written over it, so it stays loaded with its changes in memory only.
    std::unordered_set<Vec2i, Vec2iHash> do_not_save;
    // Those of them whose tiles the player has changed: what exit reports as lost.
    std::unordered_set<Vec2i, Vec2iHash> changed_in_memory_only;
    // Files the writer is keeping aside before their chunk's first save, as load_chunk read them:
    // over-long files it copies, short files and special entries it moves.
    std::unordered_map<Vec2i, ChunkFileRead, Vec2iHash> keeping_aside;
    // Every save goes to the background writer and only its reports come back. Started once the
    // world is opened, before its first load, and stopped only by finish_saves or save_world.
    ChunkWriterPtr writer;
    ExitState exit;
    bool refused = false; // create_world could not make it this process's own
};

bool is_directory(const std::string& path);
// Creates the directory (mode 0775) when it is not one already, durably: its parent is synced.
// The result is not examined.
void ensure_directory(const std::string& path);

// Opens data/worlds/NAME, creating it and its chunks directory when missing, locks it for this
// process and removes the temporaries a writer that died left. When another game has it open or
// the lock cannot be taken, the world comes back refused, after one line saying why, and nothing
// in it was written: the game must not run on it.
World create_world(const std::string& name);

// The names of game/chunk_file, in this world's chunks directory.
std::string chunks_dir_path(const World& world);
std::string chunk_file_path(const World& world, Vec2i pos);
std::string chunk_damaged_path(const World& world, Vec2i pos, int n);

// Hands the chunk's image to the writer, which saves it to the file named after its pos, never
// leaving a torn file, and returns true. A chunk marked do_not_save is not written, silently (its
// load said so), and gives false.
bool save_chunk(const Chunk& chunk, const World& world);

// Reads the chunk's newest image (one still on its way to the disk, else its file), or generates
// and writes the chunk when there is no usable file. What happens to each kind of entry under the
// chunk's name is decided here, in one place: nothing the player had is ever replaced before it
// is kept aside, which the writer does, so the frame never waits for it.
Chunk load_chunk(Vec2i pos, World& world);

// ---- Saving in the background -----------------------------------------------------------------

// Starts the writer: once a world is opened, before anything in it is loaded or saved.
void start_saving_in_background(World& world);
// Once per frame: one error line when saves start failing, one when they all succeed again; the
// line about a file that could not be used once it (or its copy) is kept aside, or could not be.
void poll_saves(World& world);
// ---- The exit --------------------------------------------------------------------------------
//
// The game decides when and how long to wait; these say what is at stake and end the saving.

// How long a bounded exit (a signal, a lost display) waits for the disk, and then for the writer
// to finish the batch under way: a save that keeps failing is given up after EXIT_ATTEMPTS tries,
// and a flush that never returns after these.
constexpr std::chrono::milliseconds EXIT_PATIENCE{1500};
constexpr std::chrono::milliseconds STOP_PATIENCE{500};

// The exit begins (once; later calls do nothing): a game started meanwhile is told the world is
// being saved, the writer writes everything now and retries what fails at least once a second,
// never giving up, and the chunks whose changes would be lost were they not written are noted.
void begin_exit(World& world);

// Where the exit's chunks at risk stand.
struct ExitWait {
    size_t chunks = 0;                              // not on disk yet
    bool failing = false;                           // some of them failed their last attempt
    FileResult trouble = {true, FileStep::OPEN, 0}; // the latest failure, while failing
};
// Reads the writer's reports (as poll_saves) and looks where the exit stands. Allocates nothing.
ExitWait look_at_exit(World& world);
// Prints the line naming the chunks the exit waits for, and why when their saves fail, then the
// advice when there is one.
void say_exit_wait(World& world, const ExitWait& wait, const char* advice);

// The end, begun if it was not: waits up to `patience` for the disk (0: not at all) and up to
// STOP_PATIENCE for the batch under way, then stops the writer. Returns false, after a line naming
// them, when some changes are not known to be on disk (those of do_not_save chunks and of copies
// aside that failed included; never a chunk that is still as it was generated, which is generated
// again). A writer stuck in a flush that never returns is left to it: the process may end.
bool finish_saves(World& world, std::chrono::milliseconds patience);

// ---- Loaded-chunk table -----------------------------------------------------------------------
//
// References returned here are used at once, not kept across other world calls that may drop
// chunks.

Chunk& get_chunk(World& world, Vec2i pos);
Chunk& get_chunk_from_world_pos(World& world, Vector2 t);
Tile& get_world_tile(World& world, Vec2i t);
// Every change is written to the chunk's file at once.
bool set_tile(World& world, const Tile& tile, Vec2i t);
bool will_collide(World& world, Vector2 t);
// Saves the chunk and drops it from the table; its image waits in the writer until it is on disk.
// A do_not_save chunk stays loaded, with its changes.
void unload_chunk(Vec2i pos, World& world);
// False, after its line, when the world's directory is missing: the writer is stopped then.
bool save_world(World& world);

} // namespace game
