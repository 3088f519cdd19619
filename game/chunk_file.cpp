// Sections: format | names | reading | writing | keeping aside, as in chunk_file.h.
#include "game/chunk_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "game/fd_io.h"

namespace game {

// ---- Format -----------------------------------------------------------------------------------

// Byte by byte would be endian-proof too, but the compiler does not merge those stores: one
// 8-byte copy, swapped only on a big-endian host.
static uint64_t to_little_endian(uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(v);
    return v;
}

static void put_i64(uint8_t* out, int64_t value) {
    const uint64_t v = to_little_endian(static_cast<uint64_t>(value));
    std::memcpy(out, &v, sizeof v);
}

static int64_t get_i64(const uint8_t* in) {
    uint64_t v;
    std::memcpy(&v, in, sizeof v);
    return static_cast<int64_t>(to_little_endian(v));
}

// The record's fields lie in the Tile in the record's order with nothing between them, so on a
// little-endian host a record is the Tile's first 23 bytes (the 24th is padding) and encoding or
// decoding a chunk is 1024 fixed-size copies, near memory speed. Chunk files are encoded on every
// change and decoded on every load.
static_assert(std::is_trivially_copyable_v<Tile> && sizeof(Tile) == TILE_RECORD_SIZE + 1);
static_assert(offsetof(Tile, atlas) == 0 && offsetof(Vec2i, x) == 0 && offsetof(Vec2i, y) == 8);
static_assert(offsetof(Tile, color) == 16 && sizeof(Color) == 4 && offsetof(Color, r) == 0 &&
              offsetof(Color, g) == 1 && offsetof(Color, b) == 2 && offsetof(Color, a) == 3);
static_assert(offsetof(Tile, type) == 20 && offsetof(Tile, interactable) == 21 &&
              offsetof(Tile, interaction) == 22);

void encode_chunk(const Chunk& chunk, uint8_t (&out)[CHUNK_FILE_SIZE]) {
    if constexpr (std::endian::native != std::endian::little) {
        encode_chunk_by_field(chunk, out);
    } else {
        put_i64(out, chunk.pos.x);
        put_i64(out + 8, chunk.pos.y);
        uint8_t* p = out + 16;
        for (const auto& column : chunk.tiles) {
            for (const Tile& tile : column) {
                std::memcpy(p, &tile, TILE_RECORD_SIZE);
                p += TILE_RECORD_SIZE;
            }
        }
    }
}

void decode_chunk(const uint8_t (&in)[CHUNK_FILE_SIZE], Chunk& chunk) {
    if constexpr (std::endian::native != std::endian::little) {
        decode_chunk_by_field(in, chunk);
    } else {
        chunk.pos = {get_i64(in), get_i64(in + 8)};
        const uint8_t* p = in + 16;
        for (auto& column : chunk.tiles) {
            for (Tile& tile : column) {
                std::memcpy(&tile, p, TILE_RECORD_SIZE);
                p += TILE_RECORD_SIZE;
            }
        }
    }
}

void encode_chunk_by_field(const Chunk& chunk, uint8_t (&out)[CHUNK_FILE_SIZE]) {
    put_i64(out, chunk.pos.x);
    put_i64(out + 8, chunk.pos.y);
    uint8_t* p = out + 16;
    for (const auto& column : chunk.tiles) {
        for (const Tile& tile : column) {
            put_i64(p, tile.atlas.x);
            put_i64(p + 8, tile.atlas.y);
            p[16] = tile.color.r;
            p[17] = tile.color.g;
            p[18] = tile.color.b;
            p[19] = tile.color.a;
            p[20] = tile.type;
            p[21] = tile.interactable;
            p[22] = tile.interaction;
            p += TILE_RECORD_SIZE;
        }
    }
}

void decode_chunk_by_field(const uint8_t (&in)[CHUNK_FILE_SIZE], Chunk& chunk) {
    chunk.pos = {get_i64(in), get_i64(in + 8)};
    const uint8_t* p = in + 16;
    for (auto& column : chunk.tiles) {
        for (Tile& tile : column) {
            // Read the whole record before writing the tile: byte stores may alias the input,
            // so field by field every read would wait for the store before it.
            const int64_t ax = get_i64(p), ay = get_i64(p + 8);
            uint8_t b[7];
            std::memcpy(b, p + 16, sizeof b);
            tile = {{ax, ay},
                    {b[0], b[1], b[2], b[3]},
                    static_cast<TileType>(b[4]),
                    b[5],
                    static_cast<InteractionKind>(b[6])};
            p += TILE_RECORD_SIZE;
        }
    }
}

// ---- Names ------------------------------------------------------------------------------------

// Accepts only the canonical decimal form, so the text round-trips through std::to_string.
template <typename Int> static bool parse_canonical(const std::string& text, Int& value) {
    const char* first = text.data();
    const char* last = first + text.size();
    const auto [end, ec] = std::from_chars(first, last, value);
    return ec == std::errc() && end == last && std::to_string(value) == text;
}

constexpr size_t TEMP_TAG_DIGITS = 8;

// "tmp-" and eight lowercase hex digits, as chunk_temp_name writes them.
static bool is_temp_suffix(const std::string& ext) {
    if (ext.size() != 4 + TEMP_TAG_DIGITS || !ext.starts_with("tmp-")) return false;
    for (size_t i = 4; i < ext.size(); i++) {
        const char c = ext[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

ChunkFileName parse_chunk_file_name(const std::string& name) {
    ChunkFileName parsed;
    // X never holds '_' and Y never holds '.', so the first of each ends the coordinate.
    const size_t underscore = name.find('_');
    if (underscore == std::string::npos) return parsed;
    const size_t dot = name.find('.', underscore + 1);
    if (dot == std::string::npos) return parsed;

    Vec2i pos;
    if (!parse_canonical(name.substr(0, underscore), pos.x) ||
        !parse_canonical(name.substr(underscore + 1, dot - underscore - 1), pos.y)) {
        return parsed;
    }
    const std::string ext = name.substr(dot + 1);
    const std::string damaged = "damaged-";
    if (ext == "chunk") {
        parsed.kind = ChunkFileKind::CHUNK;
    } else if (ext == "tmp" || is_temp_suffix(ext)) {
        parsed.kind = ChunkFileKind::TEMP;
    } else if (ext.starts_with(damaged)) {
        int n = 0;
        if (!parse_canonical(ext.substr(damaged.size()), n) || n < 1) return parsed;
        parsed.kind = ChunkFileKind::DAMAGED;
        parsed.damaged_n = n;
    } else {
        return parsed;
    }
    parsed.pos = pos;
    return parsed;
}

static std::string chunk_file_stem(const std::string& chunks_dir, Vec2i pos) {
    return chunks_dir + "/" + std::to_string(pos.x) + "_" + std::to_string(pos.y);
}

std::string chunk_file_name(const std::string& chunks_dir, Vec2i pos) {
    return chunk_file_stem(chunks_dir, pos) + ".chunk";
}

// A name no earlier write used: a leftover temporary of any kind, or one planted there, is never
// opened, so it cannot block a save or redirect it.
static std::string chunk_temp_name(const std::string& chunks_dir, Vec2i pos) {
    // Unique enough across processes and threads; the exclusive create catches the rest.
    static std::atomic<uint64_t> counter{0};
    static const uint64_t seed =
        static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    uint64_t z = seed + counter.fetch_add(1, std::memory_order_relaxed) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    char tag[TEMP_TAG_DIGITS + 1];
    std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(z));
    return chunk_file_stem(chunks_dir, pos) + ".tmp-" + tag;
}

// STEM.damaged-N: a chunk file's stem, or any other entry's whole name (the world lock's).
static std::string damaged_name(const std::string& stem, int n) {
    return stem + ".damaged-" + std::to_string(n);
}

std::string chunk_damaged_name(const std::string& chunks_dir, Vec2i pos, int n) {
    return damaged_name(chunk_file_stem(chunks_dir, pos), n);
}

int remove_leftover_temporaries(const std::string& chunks_dir) {
    DIR* dir = ::opendir(chunks_dir.c_str());
    if (dir == nullptr) return 0;
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (parse_chunk_file_name(entry->d_name).kind != ChunkFileKind::TEMP) continue;
        struct stat st;
        // A link, a directory or a FIFO under such a name was never the game's.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) removed++;
    }
    ::closedir(dir);
    return removed;
}

// ---- Reading ----------------------------------------------------------------------------------

static bool is_special_entry(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// O_NOFOLLOW: a link is judged as itself, not by what it points to. O_NONBLOCK: opening a FIFO or
// a device must not wait for a writer or a carrier.
constexpr int READ_FLAGS = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

ChunkFileRead read_chunk_file(const std::string& path, uint8_t (&image)[CHUNK_FILE_SIZE]) {
    ChunkFileRead result;
    const int fd = ::open(path.c_str(), READ_FLAGS);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) { // ENOTDIR: the world's directories are missing too
            result.status = ChunkFileStatus::MISSING;
        } else if (err == ELOOP || is_special_entry(path)) { // a device may refuse to open at all
            result.status = ChunkFileStatus::SPECIAL;
        } else {
            result.error = err;
        }
        return result;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        result.error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        result.status = ChunkFileStatus::SPECIAL;
    } else if (const ssize_t got = read_full(fd, image, sizeof image); got < 0) {
        result.error = errno;
    } else {
        result.size = static_cast<uint64_t>(got);
        if (result.size < CHUNK_FILE_SIZE) {
            result.status = ChunkFileStatus::SHORT;
        } else if (static_cast<uint64_t>(st.st_size) > CHUNK_FILE_SIZE) {
            result.status = ChunkFileStatus::LONG;
            result.size = static_cast<uint64_t>(st.st_size);
        } else {
            result.status = ChunkFileStatus::OK;
        }
    }
    ::close(fd);
    return result;
}

// ---- Writing ----------------------------------------------------------------------------------

const char* file_step_name(FileStep step) {
    switch (step) {
    case FileStep::OPEN:
        return "open";
    case FileStep::WRITE:
        return "write";
    case FileStep::FLUSH:
        return "flush";
    case FileStep::CLOSE:
        return "close";
    case FileStep::RENAME:
        return "rename";
    case FileStep::SYNC_DIR:
        return "sync directory";
    }
    return "?";
}

static FileResult failed(FileStep step, int error) {
    return {false, step, error};
}

// Creates a fresh temporary for pos exclusively (O_EXCL never opens an existing entry and never
// follows a link), with the mode a chunk file has. Returns the descriptor, or -1 with errno set.
static int create_temp(const std::string& chunks_dir, Vec2i pos, std::string& temp) {
    constexpr int ATTEMPTS = 16;
    for (int i = 0; i < ATTEMPTS; i++) {
        temp = chunk_temp_name(chunks_dir, pos);
        const int fd =
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

FileResult write_chunk_file(const std::string& chunks_dir, Vec2i pos,
                            const uint8_t (&image)[CHUNK_FILE_SIZE]) {
    const std::string path = chunk_file_name(chunks_dir, pos);
    std::string temp;
    const int fd = create_temp(chunks_dir, pos, temp);
    if (fd < 0) return failed(FileStep::OPEN, errno);
    FileResult result = {true, FileStep::OPEN, 0};
    if (const int err = write_all(fd, image, sizeof image); err != 0) {
        result = failed(FileStep::WRITE, err);
    } else if (::fdatasync(fd) != 0) {
        result = failed(FileStep::FLUSH, errno);
    }
    // Some file systems report a failed write only at close.
    if (::close(fd) != 0 && result.ok) result = failed(FileStep::CLOSE, errno);
    if (result.ok && ::rename(temp.c_str(), path.c_str()) != 0)
        result = failed(FileStep::RENAME, errno);
    if (!result.ok) ::unlink(temp.c_str());
    return result;
}

FileResult sync_directory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failed(FileStep::SYNC_DIR, errno);
    FileResult result = {true, FileStep::SYNC_DIR, 0};
    if (::fsync(fd) != 0) result = failed(FileStep::SYNC_DIR, errno);
    if (::close(fd) != 0 && result.ok) result = failed(FileStep::SYNC_DIR, errno);
    return result;
}

// ---- Keeping aside ----------------------------------------------------------------------------

// Far beyond any world's real count of damaged copies; it only bounds the search.
constexpr int MAX_DAMAGED_N = 1 << 20;

KeptAside keep_aside(const std::string& chunks_dir, Vec2i pos, const std::string& from) {
    return keep_aside_as(chunk_file_stem(chunks_dir, pos), from);
}

// Gives the entry at from the name to, unless to exists (EEXIST): rename with RENAME_NOREPLACE,
// or on a file system without it (use_link is then set for the next names), a hard link, which
// fails on an existing name too, and then the old name removed. Returns 0, or the errno.
static int move_without_replacing(const std::string& from, const std::string& to, bool& use_link) {
    if (!use_link) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        if (errno != EINVAL && errno != ENOSYS) return errno;
        use_link = true;
    }
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    if (::unlink(from.c_str()) != 0) {
        const int err = errno;
        ::unlink(to.c_str());
        return err;
    }
    return 0;
}

static std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

static KeptAside not_kept(FileStep step, int error) {
    KeptAside kept;
    kept.step = step;
    kept.error = error;
    return kept;
}

// The first free STEM.damaged-N, never replacing one; durable before the caller may replace the
// original name.
KeptAside keep_aside_as(const std::string& stem, const std::string& from) {
    bool use_link = false;
    for (int n = 1; n <= MAX_DAMAGED_N; n++) {
        const std::string aside = damaged_name(stem, n);
        const int err = move_without_replacing(from, aside, use_link);
        if (err == EEXIST) continue;
        if (err != 0) return not_kept(FileStep::RENAME, err);
        // Until the directory is synced, a power cut may undo the move but keep a later file
        // made under the original name, and the entry would be gone.
        const FileResult synced = sync_directory(directory_of(stem));
        if (!synced.ok) {
            // Not known durable: back under its name, which the caller then leaves alone.
            move_without_replacing(aside, from, use_link);
            return not_kept(FileStep::SYNC_DIR, synced.error);
        }
        KeptAside kept;
        kept.ok = true;
        kept.name = aside;
        kept.damaged_n = n;
        return kept;
    }
    return not_kept(FileStep::RENAME, EEXIST);
}

KeptAside copy_aside(const std::string& chunks_dir, Vec2i pos, const std::string& path) {
    const int in = ::open(path.c_str(), READ_FLAGS);
    if (in < 0) return not_kept(FileStep::OPEN, errno);
    struct stat st;
    const bool stated = ::fstat(in, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        const KeptAside kept = not_kept(FileStep::OPEN, stated ? EINVAL : errno);
        ::close(in);
        return kept;
    }
    std::string temp;
    const int out = create_temp(chunks_dir, pos, temp);
    if (out < 0) {
        const KeptAside kept = not_kept(FileStep::OPEN, errno);
        ::close(in);
        return kept;
    }
    // Flushed before it is named: the file's own name is replaced once the copy is kept.
    KeptAside kept = not_kept(FileStep::OPEN, 0);
    if (const int err = copy_all(in, out); err != 0) {
        kept = not_kept(FileStep::WRITE, err);
    } else if (::fdatasync(out) != 0) {
        kept = not_kept(FileStep::FLUSH, errno);
    }
    ::close(in);
    if (::close(out) != 0 && kept.error == 0) kept = not_kept(FileStep::CLOSE, errno);
    if (kept.error == 0) {
        kept = keep_aside(chunks_dir, pos, temp);
        if (kept.ok) return kept;
    }
    ::unlink(temp.c_str());
    return kept;
}

} // namespace game
