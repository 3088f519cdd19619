/*
 * Lists a world's chunks directory, checks its entries and draws its chunks into one RGBA image.
 * Both check_world and draw_world_map start from list_world_files, which turns names into kinds
 * and positions and sorts them, and both read chunks through read_chunk_file_readonly. Checking
 * gathers text lines and counts in a CheckResult; drawing first finds the box around the chunks,
 * refuses one that is too large, then paints over a background. A game may change the directory
 * meanwhile, so both skip a chunk file that vanishes after the listing. Failures return false with
 * a message in error, and printing it is left to the caller.
 */
#include "world_tool.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <tuple>

#include "game/world_lock.h"

namespace game {

namespace fs = std::filesystem;

// ---- File names -------------------------------------------------------------------------------

std::string pos_text(Vec2i pos) {
    return "(" + std::to_string(pos.x) + ", " + std::to_string(pos.y) + ")";
}

// output_writable in tessan_world.cpp builds the same path by hand to keep the image out of this
// directory, so the two have to change together.
static std::string chunks_dir_of(const std::string& world_dir) {
    return world_dir + "/chunks";
}

// Tests only that both directories exist, not that they can be read; list_world_files may still
// fail afterwards.
bool world_dir_usable(const std::string& world_dir, std::string& error) {
    if (!is_directory(world_dir)) {
        error = "no world directory " + world_dir;
        return false;
    }
    if (!is_directory(chunks_dir_of(world_dir))) {
        error = world_dir + " has no chunks directory";
        return false;
    }
    return true;
}

// On failure files is left empty, never half filled. On success it is sorted by position, an order
// draw_world_map depends on to settle several files of one chunk.
bool list_world_files(const std::string& world_dir, std::vector<WorldFile>& files,
                      std::string& error) {
    files.clear();
    if (!world_dir_usable(world_dir, error)) return false;
    const std::string dir = chunks_dir_of(world_dir);
    std::error_code ec;
    // The error_code forms report through ec instead of throwing. A failed step also ends the
    // loop, so ec has to be looked at afterwards to tell a broken listing from a complete one.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        files.push_back({name, parse_chunk_file_name(name)});
    }
    if (ec) {
        error = "cannot list " + dir + ": " + ec.message();
        files.clear();
        return false;
    }
    // Orders by position as numbers, so chunk 2 comes before chunk 10, then by kind and damaged
    // number. Kinds compare by their order in ChunkFileKind, where CHUNK must stay ahead of
    // DAMAGED for the map.
    const auto before = [](const WorldFile& a, const WorldFile& b) {
        const bool a_unknown = a.parsed.kind == ChunkFileKind::UNKNOWN;
        const bool b_unknown = b.parsed.kind == ChunkFileKind::UNKNOWN;
        // An unrecognised name has no position to sort by. As false sorts before true, such names
        // go to the end, ordered by name among themselves.
        if (a_unknown || b_unknown) {
            return std::tie(a_unknown, a.name) < std::tie(b_unknown, b.name);
        }
        return std::tie(a.parsed.pos.x, a.parsed.pos.y, a.parsed.kind, a.parsed.damaged_n) <
               std::tie(b.parsed.pos.x, b.parsed.pos.y, b.parsed.kind, b.parsed.damaged_n);
    };
    std::sort(files.begin(), files.end(), before);
    return true;
}

// ---- Reading chunk files ----------------------------------------------------------------------

void read_chunk_file_readonly(const std::string& path, ChunkRead& out) {
    uint8_t image[CHUNK_FILE_SIZE];
    out.file = read_chunk_file(path, image);
    // Clears what an earlier read left in out, so a failed read cannot pass off the previous chunk
    // as this one. The buffer is decoded only for OK and LONG, the statuses that promise a full
    // image.
    out.chunk = {};
    if (out.file.status == ChunkFileStatus::OK || out.file.status == ChunkFileStatus::LONG)
        decode_chunk(image, out.chunk);
}

// ---- Progress ---------------------------------------------------------------------------------

// Small worlds read in a blink; a count would only flicker.
constexpr size_t PROGRESS_MIN_FILES = 1000;
constexpr size_t PROGRESS_EVERY = 250;

// With 1000 files the count appears at 250, 500 and 750 and is wiped at 1000. The caller has to
// reach done == total, or the last count stays on the line.
static void show_progress(FILE* progress, size_t done, size_t total) {
    if (progress == nullptr || total < PROGRESS_MIN_FILES) return;
    if (done == total) {
        // 40 columns cover the longest count as long as both numbers have at most seven digits: 21
        // for the words before them, then 7 + 4 + 7, makes 39.
        std::fprintf(progress, "\r%40s\r", ""); // leave the line clean for what follows
    } else if (done % PROGRESS_EVERY == 0) {
        std::fprintf(progress, "\rreading chunk files: %zu of %zu", done, total);
    } else {
        return;
    }
    // The count ends without a newline, so a buffered stream could hold it back until much later.
    std::fflush(progress);
}

// ---- Checking ---------------------------------------------------------------------------------

// "3 tiles with a type byte outside 0 ... 2: 7 (2 tiles), 200 (1 tile)"
static void report_bytes(const std::string& name, const char* field, int known_max,
                         const std::map<int, size_t>& counts, std::vector<std::string>& problems) {
    // No odd values, no line: the caller may pass its counts without looking. The map keeps the
    // values in rising order, so the line reads the same on every run.
    if (counts.empty()) return;
    size_t tiles = 0;
    std::string values;
    for (const auto& [value, count] : counts) {
        tiles += count;
        if (!values.empty()) values += ", ";
        values += std::to_string(value) + " (" + count_text(count, "tile", "tiles") + ")";
    }
    problems.push_back(name + ": " + count_text(tiles, "tile", "tiles") + " with " + field +
                       " byte outside 0 ... " + std::to_string(known_max) + ": " + values);
}

// Appends the problems of the X_Y.chunk file read; returns whether it had none.
static bool check_chunk_file(const WorldFile& file, const ChunkRead& read,
                             std::vector<std::string>& problems) {
    const std::string& name = file.name;
    const ChunkFileRead& got = read.file;
    switch (got.status) {
    case ChunkFileStatus::MISSING: // check_entry skips it
        return true;
    case ChunkFileStatus::TRANSIENT:
        problems.push_back(name + ": cannot read: " + std::strerror(got.error));
        return false;
    case ChunkFileStatus::SPECIAL:
        problems.push_back(name + ": not a regular file");
        return false;
    case ChunkFileStatus::SHORT:
        problems.push_back(name + ": damaged, only " + std::to_string(got.size) + " of " +
                           std::to_string(CHUNK_FILE_SIZE) + " bytes");
        return false;
    case ChunkFileStatus::LONG:
    case ChunkFileStatus::OK:
        break;
    }

    // problems already holds the lines of earlier files, so this file is judged by whether the
    // list grows from here. A LONG file therefore does not count as ok, though its tiles are still
    // checked.
    const size_t before = problems.size();
    if (got.status == ChunkFileStatus::LONG) {
        problems.push_back(name + ": " + std::to_string(got.size) + " bytes, " +
                           std::to_string(CHUNK_FILE_SIZE) + " expected; the rest is ignored");
    }
    // The position is stored in the file as well as in its name, so a chunk file copied or renamed
    // to another position shows up here.
    if (!(read.chunk.pos == file.parsed.pos)) {
        problems.push_back(name + ": holds chunk " + pos_text(read.chunk.pos) + ", not " +
                           pos_text(file.parsed.pos));
    }
    // Counted per value over the whole chunk, so a file with thousands of bad tiles gives at most
    // three lines. FOLIAGE, 1 and TREE are the highest known values; a new one added above them
    // must be raised here and in the calls below.
    std::map<int, size_t> types, interactables, interactions;
    for (const auto& column : read.chunk.tiles) {
        for (const Tile& tile : column) {
            if (tile.type > FOLIAGE) types[tile.type]++;
            if (tile.interactable > 1) interactables[tile.interactable]++;
            if (tile.interaction > TREE) interactions[tile.interaction]++;
        }
    }
    report_bytes(name, "a type", FOLIAGE, types, problems);
    report_bytes(name, "an interactable", 1, interactables, problems);
    report_bytes(name, "an interaction", TREE, interactions, problems);
    return problems.size() == before;
}

// Whether an entry the listing showed is still there: meanwhile a game renames its temporaries
// into place and keeps damaged files aside, and what has gone was never a problem.
static bool still_listed(const std::string& path) {
    // lstat looks at the entry itself, so a symlink whose target is gone still counts as there.
    // Only ENOENT means gone; after any other error the entry is kept and reported.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Adds one listed entry to result, or nothing when it has gone since the listing.
static void check_entry(const std::string& dir, const WorldFile& file, CheckResult& result) {
    const std::string path = dir + "/" + file.name;
    // Chunk files need no still_listed test: the read itself tells when the file has gone.
    // Returning on MISSING before the counts keeps such a file out of the summary altogether.
    if (file.parsed.kind == ChunkFileKind::CHUNK) {
        ChunkRead read;
        read_chunk_file_readonly(path, read);
        if (read.file.status == ChunkFileStatus::MISSING) return;
        if (check_chunk_file(file, read, result.problems)) result.chunks_ok++;
        result.files_read++;
        return;
    }
    if (!still_listed(path)) return;
    switch (file.parsed.kind) {
    case ChunkFileKind::CHUNK:
        break;
    case ChunkFileKind::TEMP:
        // The running game writes only X_Y.tmp-HHHHHHHH; a bare X_Y.tmp is an older game's.
        if (result.in_use && !file.name.ends_with(".tmp")) {
            // Counted apart from problems, so it does not affect the exit status; in_use_note
            // reports the number.
            result.saves_in_progress++;
            break;
        }
        result.problems.push_back(file.name + ": leftover temporary file of a write that "
                                              "did not finish");
        break;
    case ChunkFileKind::DAMAGED:
        result.problems.push_back(file.name + ": damaged chunk " + pos_text(file.parsed.pos) +
                                  " kept aside");
        break;
    case ChunkFileKind::UNKNOWN:
        result.problems.push_back(file.name + ": unrecognised file name");
        break;
    }
    // Also counts temporary, damaged and unrecognised entries, which are judged by name and not
    // opened.
    result.files_read++;
}

// Returns false only when the world cannot be listed. Problems found in the files are a successful
// check and are left in result.
bool check_world(const std::string& world_dir, CheckResult& result, std::string& error,
                 FILE* progress) {
    result = {};
    // Asked before the listing, so the temporaries it shows may be those of a game that had the
    // world open as the check began; and once more after it, for a game started meanwhile.
    result.in_use = world_in_use(world_dir);
    std::vector<WorldFile> files;
    if (!list_world_files(world_dir, files, error)) return false;
    if (!result.in_use) result.in_use = world_in_use(world_dir);

    const std::string dir = chunks_dir_of(world_dir);
    for (size_t i = 0; i < files.size(); i++) {
        check_entry(dir, files[i], result);
        show_progress(progress, i + 1, files.size());
    }
    return true;
}

// Zero takes the plural: "0 files", "1 file", "2 files".
std::string count_text(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Problems are counted by line, not by file: one overlong chunk file that also holds the wrong
// position gives "1 file read, 0 chunks ok, 2 problems".
std::string check_summary(const CheckResult& result) {
    return count_text(result.files_read, "file", "files") + " read, " +
           count_text(result.chunks_ok, "chunk", "chunks") + " ok, " +
           count_text(result.problems.size(), "problem", "problems");
}

// The verb is part of the words given to count_text, so it agrees with the number: "1 temporary
// file is its save", "3 temporary files are its saves".
std::string in_use_note(const std::string& world_dir, const CheckResult& result) {
    if (!result.in_use) return "";
    const size_t n = result.saves_in_progress;
    return world_dir + " is open in a game: " +
           count_text(n, "temporary file is its save", "temporary files are its saves") +
           " in progress, not " + (n == 1 ? "a problem" : "problems");
}

// ---- Drawing the map --------------------------------------------------------------------------

// Number of chunks from lo to hi inclusive, or 0 when that exceeds limit (or all of int64).
static uint64_t span_within(int64_t lo, int64_t hi, uint64_t limit) {
    const uint64_t gap = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo); // exact, no wrap
    // Compared before adding 1, because the gap over all of int64 is the largest uint64 and would
    // wrap to 0. From -1 to 2 the gap is 3: with a limit of 4 the result is 4, with a limit of 3
    // it is 0.
    return gap < limit ? gap + 1 : 0;
}

// Does no clipping: the rectangle must lie inside the image, or the writes leave rgba. Pixels are
// replaced, not blended, so a transparent colour wipes out the background.
static void fill_rect(MapImage& image, int64_t px, int64_t py, int64_t w, int64_t h, Color c) {
    for (int64_t y = py; y < py + h; y++) {
        uint8_t* p = image.rgba.data() + (static_cast<size_t>(y * image.width + px)) * 4;
        for (int64_t x = 0; x < w; x++, p += 4) {
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
            p[3] = c.a;
        }
    }
}

bool draw_world_map(const std::string& world_dir, int scale, MapImage& image, std::string& error,
                    FILE* progress) {
    image = {};
    // Must come before the sizes are worked out: a scale of 0 would make chunk_px 0 and divide by
    // it.
    if (scale < MIN_MAP_SCALE || scale > MAX_MAP_SCALE) {
        error = "scale " + std::to_string(scale) + " is outside " + std::to_string(MIN_MAP_SCALE) +
                " ... " + std::to_string(MAX_MAP_SCALE);
        return false;
    }
    std::vector<WorldFile> files;
    if (!list_world_files(world_dir, files, error)) return false;

    // Chunks the game knows of: a chunk file, or a damaged one it kept aside.
    std::vector<const WorldFile*> placed;
    // Temporary and unrecognised files are left out, so they cannot stretch the box. The pointers
    // lead into files, which must not change from here on, and they keep its sorted order.
    for (const WorldFile& f : files) {
        if (f.parsed.kind == ChunkFileKind::CHUNK || f.parsed.kind == ChunkFileKind::DAMAGED) {
            placed.push_back(&f);
        }
    }
    if (placed.empty()) {
        error = "no chunk files in " + chunks_dir_of(world_dir) + "; nothing to draw";
        return false;
    }
    // Starts from a real position, not from (0, 0), so a world far from the origin does not get a
    // box reaching back to it.
    Vec2i lo = placed.front()->parsed.pos;
    Vec2i hi = lo;
    for (const WorldFile* f : placed) {
        lo = {std::min(lo.x, f->parsed.pos.x), std::min(lo.y, f->parsed.pos.y)};
        hi = {std::max(hi.x, f->parsed.pos.x), std::max(hi.y, f->parsed.pos.y)};
    }
    image.min_chunk = lo;
    image.max_chunk = hi;

    const int64_t chunk_px = CHUNK_SIZE * scale;
    // Rounded down, so a side of this many chunks still fits in MAX_MAP_SIDE. Bounding the spans
    // before multiplying keeps the width and height from overflowing.
    const uint64_t max_chunks = static_cast<uint64_t>(MAX_MAP_SIDE / chunk_px);
    const uint64_t columns = span_within(lo.x, hi.x, max_chunks);
    const uint64_t rows = span_within(lo.y, hi.y, max_chunks);
    // Sets the message and returns false, so a caller can return its result directly. It works
    // from lo and hi, since columns or rows may be 0 here.
    const auto too_large = [&] {
        const auto side = [&](int64_t a, int64_t b) {
            // In floating point: the true size may not fit any integer type.
            const double chunks =
                static_cast<double>(static_cast<uint64_t>(b) - static_cast<uint64_t>(a)) + 1.0;
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.0f", chunks * static_cast<double>(chunk_px));
            return std::string(buf);
        };
        error = "the map of chunks " + pos_text(lo) + " to " + pos_text(hi) + " would be " +
                side(lo.x, hi.x) + " x " + side(lo.y, hi.y) + " pixels at scale " +
                std::to_string(scale) + "; the most is " + std::to_string(MAX_MAP_SIDE) +
                " a side and " + std::to_string(MAX_MAP_PIXELS) + " pixels in all";
        if (scale > 1) error += " (try a smaller --scale)";
        return false;
    };
    if (columns == 0 || rows == 0) return too_large();
    const int64_t width = static_cast<int64_t>(columns) * chunk_px;
    const int64_t height = static_cast<int64_t>(rows) * chunk_px;
    // Two sides that each fit can still make too many pixels together. This has to come before the
    // resize, which allocates four bytes for each pixel.
    if (width * height > MAX_MAP_PIXELS) return too_large();

    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.rgba.resize(static_cast<size_t>(width * height) * 4);
    // The whole image starts as missing chunks; the loop below paints over those it can place, and
    // a chunk file that has gone simply keeps this colour.
    fill_rect(image, 0, 0, width, height, MAP_MISSING);

    const std::string dir = chunks_dir_of(world_dir);
    size_t done = 0;
    // placed is sorted by position with X_Y.chunk first, so each position is decided by its
    // first entry: a chunk file when there is one, else a damaged file alone.
    for (size_t i = 0; i < placed.size(); i++) {
        const WorldFile& f = *placed[i];
        // Called before any continue, so skipped entries count too and the last one reaches the
        // total that wipes the progress line.
        show_progress(progress, ++done, placed.size());
        // Equal positions are neighbours after the sort. Of 1_2.chunk and 1_2.damaged-1 only the
        // first is looked at, and two damaged files of one chunk add just 1 to chunks_damaged.
        if (i > 0 && placed[i - 1]->parsed.pos == f.parsed.pos) continue;

        // Measured from the lowest position, which lands at pixel 0: with lo.x = -3, a chunk at x
        // = -1 starts at 2 * chunk_px.
        const int64_t ox = static_cast<int64_t>(static_cast<uint64_t>(f.parsed.pos.x) -
                                                static_cast<uint64_t>(lo.x)) *
                           chunk_px;
        const int64_t oy = static_cast<int64_t>(static_cast<uint64_t>(f.parsed.pos.y) -
                                                static_cast<uint64_t>(lo.y)) *
                           chunk_px;
        // A damaged file kept aside is not opened, so its chunk is judged by the status a fresh
        // ChunkRead starts with. That must stay different from OK, LONG and MISSING for the chunk
        // to be painted as damaged.
        ChunkRead read;
        if (f.parsed.kind == ChunkFileKind::CHUNK)
            read_chunk_file_readonly(dir + "/" + f.name, read);
        const ChunkFileStatus status = read.file.status;
        if (status == ChunkFileStatus::MISSING) continue; // removed since the listing
        if (status != ChunkFileStatus::OK && status != ChunkFileStatus::LONG) {
            fill_rect(image, ox, oy, chunk_px, chunk_px, MAP_DAMAGED);
            image.chunks_damaged++;
            continue;
        }
        for (int64_t lx = 0; lx < CHUNK_SIZE; lx++) {
            for (int64_t ly = 0; ly < CHUNK_SIZE; ly++) {
                // Tiles are stored by column, x first and then y; swapping the indexes would
                // mirror the chunk along its diagonal.
                const Tile& tile = read.chunk.tiles[lx][ly];
                // NOTHING is made transparent whatever colour the tile carries, which tells an
                // empty tile from a chunk without a file.
                const Color c = tile.type == NOTHING ? Color{0, 0, 0, 0} : tile.color;
                // At scale 4 the tile with lx = 3 covers the pixels 12 to 15 of its chunk.
                fill_rect(image, ox + lx * scale, oy + ly * scale, scale, scale, c);
            }
        }
        image.chunks_drawn++;
    }
    // Each position is counted at most once above, so this cannot go below zero: a box of 3 x 2
    // with 3 drawn and 1 damaged leaves 2. Chunk files that went after the listing are among them.
    image.chunks_missing = columns * rows - image.chunks_drawn - image.chunks_damaged;
    return true;
}

} // namespace game
