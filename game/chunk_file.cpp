#include "game/chunk_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace game {

// ---- Format -----------------------------------------------------------------------------------

// Byte by byte would be endian-proof too, but the compiler does not merge those stores, and
// chunk files are encoded on every change and decoded on every load: one 8-byte copy, swapped
// only on a big-endian host.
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

void encode_chunk(const Chunk& chunk, uint8_t (&out)[CHUNK_FILE_SIZE]) {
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

void decode_chunk(const uint8_t (&in)[CHUNK_FILE_SIZE], Chunk& chunk) {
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
    } else if (ext == "tmp") {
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

std::string chunk_temp_name(const std::string& chunks_dir, Vec2i pos) {
    return chunk_file_stem(chunks_dir, pos) + ".tmp";
}

std::string chunk_damaged_name(const std::string& chunks_dir, Vec2i pos, int n) {
    return chunk_file_stem(chunks_dir, pos) + ".damaged-" + std::to_string(n);
}

// ---- Reading ----------------------------------------------------------------------------------

ssize_t read_chunk_image(int fd, uint8_t (&image)[CHUNK_FILE_SIZE]) {
    size_t got = 0;
    while (got < CHUNK_FILE_SIZE) {
        const ssize_t n = ::read(fd, image + got, CHUNK_FILE_SIZE - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

ChunkFileRead read_chunk_file(const std::string& path, uint8_t (&image)[CHUNK_FILE_SIZE]) {
    ChunkFileRead result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.error = errno;
        // ENOTDIR: the world's directories are missing too.
        if (result.error == ENOENT || result.error == ENOTDIR)
            result.status = ChunkFileStatus::MISSING;
        return result;
    }
    const ssize_t got = read_chunk_image(fd, image);
    if (got < 0) result.error = errno;
    ::close(fd);
    if (got < 0) return result;
    result.size = static_cast<uint64_t>(got);
    result.status = result.size == CHUNK_FILE_SIZE ? ChunkFileStatus::OK : ChunkFileStatus::SHORT;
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

static bool write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) { // no progress and no error: treat as a full disk rather than spin
            errno = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

FileResult write_chunk_file(const std::string& chunks_dir, Vec2i pos,
                            const uint8_t (&image)[CHUNK_FILE_SIZE]) {
    const std::string path = chunk_file_name(chunks_dir, pos);
    const std::string temp = chunk_temp_name(chunks_dir, pos);

    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return failed(FileStep::OPEN, errno);
    FileResult result = {true, FileStep::OPEN, 0};
    if (!write_all(fd, image, sizeof image)) {
        result = failed(FileStep::WRITE, errno);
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

KeptAside keep_aside(const std::string& chunks_dir, Vec2i pos, const std::string& path) {
    KeptAside kept;
    for (int n = 1; n < 1000; n++) {
        const std::string aside = chunk_damaged_name(chunks_dir, pos, n);
        struct stat st;
        if (::lstat(aside.c_str(), &st) == 0) continue;
        if (errno != ENOENT) {
            kept.error = errno;
            return kept;
        }
        if (::rename(path.c_str(), aside.c_str()) != 0) {
            kept.error = errno;
            return kept;
        }
        kept.ok = true;
        kept.name = aside;
        return kept;
    }
    kept.error = EEXIST;
    return kept;
}

} // namespace game
