#include "game/world.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// ---- Chunk files ------------------------------------------------------------------------------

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

void ensure_directory(const std::string& path) {
    if (!is_directory(path)) ::mkdir(path.c_str(), 0775);
}

World create_world(const std::string& name) {
    World world;
    world.data_path = "data/worlds/" + name;
    if (!is_directory(world.data_path)) {
        print_line("Data dir: " + world.data_path + " does not exist");
        ::mkdir(world.data_path.c_str(), 0775);
    }
    ensure_directory(chunks_dir_path(world));
    return world;
}

std::string chunks_dir_path(const World& world) {
    return world.data_path + "/chunks";
}

static std::string chunk_file_stem(const World& world, Vec2i pos) {
    return chunks_dir_path(world) + "/" + std::to_string(pos.x) + "_" + std::to_string(pos.y);
}

std::string chunk_file_path(const World& world, Vec2i pos) {
    return chunk_file_stem(world, pos) + ".chunk";
}

std::string chunk_temp_path(const World& world, Vec2i pos) {
    return chunk_file_stem(world, pos) + ".tmp";
}

std::string chunk_damaged_path(const World& world, Vec2i pos, int n) {
    return chunk_file_stem(world, pos) + ".damaged-" + std::to_string(n);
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

bool save_chunk(const Chunk& chunk, const World& world) {
    uint8_t image[CHUNK_FILE_SIZE];
    encode_chunk(chunk, image);

    const std::string path = chunk_file_path(world, chunk.pos);
    const std::string temp = chunk_temp_path(world, chunk.pos);

    // Write a complete copy beside the file, make it durable, then swap it in with one rename:
    // a crash or a full disk at any point leaves either the old file or the new one, never a
    // torn one.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    if (ok) ok = write_all(fd, image, sizeof image);
    if (ok) ok = ::fdatasync(fd) == 0;
    if (fd >= 0) {
        const int saved_errno = errno;
        const bool closed = ::close(fd) == 0;
        if (ok)
            ok = closed; // some file systems report a failed write only at close
        else
            errno = saved_errno;
    }
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        const int err = errno;
        if (fd >= 0) ::unlink(temp.c_str());
        print_error_line("Could not save chunk " + path + ": " + std::strerror(err) +
                         "; the change is kept in memory only");
    }
    return ok;
}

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

// Returns the count read, or -1 with errno set.
static ssize_t read_chunk_file(const std::string& path, uint8_t (&image)[CHUNK_FILE_SIZE]) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t got = read_chunk_image(fd, image);
    const int err = errno;
    ::close(fd);
    errno = err;
    return got;
}

// Moves an unreadable chunk file out of the way under the first free X_Y.damaged-N name, so
// generating a fresh chunk never overwrites what the player had. Returns the new name, or ""
// when it could not be moved.
static std::string keep_damaged_file(const World& world, Vec2i pos, const std::string& path) {
    for (int n = 1; n < 1000; n++) {
        const std::string aside = chunk_damaged_path(world, pos, n);
        struct stat st;
        if (::lstat(aside.c_str(), &st) == 0) continue;
        if (errno != ENOENT) return "";
        return ::rename(path.c_str(), aside.c_str()) == 0 ? aside : "";
    }
    errno = EEXIST;
    return "";
}

Chunk load_chunk(Vec2i pos, const World& world) {
    const std::string path = chunk_file_path(world, pos);
    uint8_t image[CHUNK_FILE_SIZE];
    const ssize_t got = read_chunk_file(path, image);

    // One chunk for every way out, so it is built in the caller's place, not copied there.
    Chunk chunk;
    if (got == static_cast<ssize_t>(CHUNK_FILE_SIZE)) {
        decode_chunk(image, chunk);
        if (!(chunk.pos == pos)) {
            // Saving under the stored coordinates would overwrite another chunk's file.
            print_error_line("Chunk file " + path + " holds chunk " + to_text(chunk.pos) +
                             "; relocated it to " + to_text(pos));
            chunk.pos = pos;
        }
        return chunk;
    }

    chunk = generate_chunk(pos);
    // Never visited: the ordinary case. ENOTDIR means the world's directories are missing too.
    if (got < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        save_chunk(chunk, world);
        return chunk;
    }

    const std::string reason = got < 0 ? std::strerror(errno)
                                       : "only " + std::to_string(got) + " of " +
                                             std::to_string(CHUNK_FILE_SIZE) + " bytes";
    const std::string aside = keep_damaged_file(world, pos, path);
    if (aside.empty()) {
        print_error_line("Chunk file " + path + " is damaged (" + reason +
                         ") and could not be kept aside (" + std::strerror(errno) +
                         "); left it untouched and using a fresh chunk in memory");
        return chunk;
    }
    print_error_line("Chunk file " + path + " is damaged (" + reason + "); kept it as " + aside +
                     " and generated a fresh chunk");
    save_chunk(chunk, world);
    return chunk;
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

bool set_tile(World& world, const Tile& tile, Vec2i t) {
    Chunk& chunk = get_chunk_from_world_pos(world, vec2i_to_vec2(t));
    const Vec2i local = get_local_chunk_pos(t);
    set_chunk_tile(chunk, tile, local.x, local.y);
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
    // One that cannot be written stays loaded: dropping it would lose its changes for good.
    if (!save_chunk(it->second, world)) return;
    world.chunks.erase(it);
}

void save_world(World& world) {
    if (!is_directory(world.data_path)) {
        print_error_line("World has invalid data_path");
        std::exit(EXIT_FAILURE);
    }
    for (const auto& [pos, chunk] : world.chunks)
        save_chunk(chunk, world);
}

// ---- Drawing ----------------------------------------------------------------------------------

void draw_world(const World& world) {
    for (const auto& [key, chunk] : world.chunks) {
        // The table key places the chunk on screen, not the stored pos.
        for (int64_t lx = 0; lx < CHUNK_SIZE; lx++) {
            for (int64_t ly = 0; ly < CHUNK_SIZE; ly++) {
                const Tile& tile = chunk.tiles[lx][ly];
                if (tile.type == NOTHING) continue;
                const Vec2i pixel = {(key.x * CHUNK_SIZE + lx) * TILE_SIZE,
                                     (key.y * CHUNK_SIZE + ly) * TILE_SIZE};
                draw_tile(tile.color, vec2i_to_vec2(tile.atlas), vec2i_to_vec2(pixel));
            }
        }
    }
}

} // namespace game
