// raylib's texture calls: image files read into textures, and the table of textures by id.
//
// A file is opened so that no FIFO or device can block the game and no declared size can make it
// decode more pixels than the renderer holds; whatever the file's layout, the texture is RGBA.
//
// Sections: image files | textures
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include <SDL_image.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform_state.h"

using namespace platform; // the layer's state and helpers, for the code below

namespace {

// ---- Image files -------------------------------------------------------------------------------

constexpr int PIXELFORMAT_UNCOMPRESSED_R8G8B8A8 = 7;
constexpr int MAX_IMAGE_SIDE = 16384; // beyond any renderer we target, and 1 GB of pixels at most

// Opens an image for decoding without blocking on a FIFO or device, and refuses, before any
// pixel is decoded, a file that is not regular or a PNG that declares more pixels a side than the
// renderer can hold. Returns nullptr with why set.
SDL_RWops* open_image_file(const char* name, char* why, size_t why_size) {
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        std::snprintf(why, why_size, "%s", std::strerror(errno));
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::snprintf(why, why_size, "not a regular file");
        ::close(fd);
        return nullptr;
    }
    FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) {
        std::snprintf(why, why_size, "%s", std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    // A PNG's size is in its first chunk, IHDR: width and height, big-endian, at bytes 16 ... 23.
    uint8_t head[24];
    const size_t got = std::fread(head, 1, sizeof head, file);
    static constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (got == sizeof head && std::memcmp(head, PNG_SIGNATURE, 8) == 0) {
        const auto be32 = [](const uint8_t* p) {
            return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
        };
        const uint32_t width = be32(head + 16), height = be32(head + 20);
        SDL_RendererInfo info{};
        SDL_GetRendererInfo(layer.renderer, &info);
        const auto limit = [](int renderer_max) {
            return static_cast<uint32_t>(renderer_max > 0 ? std::min(renderer_max, MAX_IMAGE_SIDE)
                                                          : MAX_IMAGE_SIDE);
        };
        if (width > limit(info.max_texture_width) || height > limit(info.max_texture_height)) {
            std::snprintf(why, why_size, "the image declares %ux%u pixels; the most is %ux%u",
                          width, height, limit(info.max_texture_width),
                          limit(info.max_texture_height));
            std::fclose(file);
            return nullptr;
        }
    }
    std::rewind(file);
    SDL_RWops* rw = SDL_RWFromFP(file, SDL_TRUE);
    if (rw == nullptr) {
        std::snprintf(why, why_size, "%s", SDL_GetError());
        std::fclose(file);
    }
    return rw;
}

// The texels of a texture with no translucent texel, row by row (the surface's rows may be
// padded), for the tinted copies of tinted_copies.cpp; none of any other.
void keep_texels_for_tinting(const SDL_Surface& rgba, TextureSlot& slot) {
    const size_t row = static_cast<size_t>(rgba.w) * 4;
    slot.rgba.resize(row * static_cast<size_t>(rgba.h));
    for (int y = 0; y < rgba.h; y++) {
        std::memcpy(&slot.rgba[row * static_cast<size_t>(y)],
                    static_cast<const uint8_t*>(rgba.pixels) + y * rgba.pitch, row);
    }
    for (size_t i = 3; i < slot.rgba.size(); i += 4) {
        if (slot.rgba[i] != 0 && slot.rgba[i] != 255) {
            slot.rgba = {};
            return;
        }
    }
}

} // namespace

// ---- Textures ----------------------------------------------------------------------------------

Texture2D LoadTexture(const char* fileName) {
    Texture2D result{};
    const char* name = fileName != nullptr ? fileName : "(null)";
    char what[512];
    std::snprintf(what, sizeof what, "Failed to load %s", name);
    if (!layer.ready) {
        warn("TEXTURE", what, "the window is not open");
        return result;
    }
    char why[256];
    SDL_RWops* file = open_image_file(name, why, sizeof why);
    if (file == nullptr) {
        warn("TEXTURE", what, why);
        return result;
    }
    SDL_Surface* surface = IMG_Load_RW(file, 1);
    if (surface == nullptr) {
        warn("TEXTURE", what, IMG_GetError());
        return result;
    }
    // One known layout whatever the file held (palette, grey, no alpha).
    SDL_Surface* rgba = SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_RGBA32, 0);
    SDL_FreeSurface(surface);
    SDL_Texture* texture =
        rgba != nullptr ? SDL_CreateTextureFromSurface(layer.renderer, rgba) : nullptr;
    if (texture == nullptr) {
        warn("TEXTURE", what, SDL_GetError());
        SDL_FreeSurface(rgba);
        return result;
    }
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
    SDL_SetTextureScaleMode(texture, SDL_ScaleModeNearest);
    TextureSlot slot;
    slot.texture = texture;
    slot.width = rgba->w;
    slot.height = rgba->h;
    if (layer.tinted_copies) keep_texels_for_tinting(*rgba, slot);
    SDL_FreeSurface(rgba);

    auto free_slot = std::find_if(layer.textures.begin(), layer.textures.end(),
                                  [](const TextureSlot& s) { return s.texture == nullptr; });
    if (free_slot == layer.textures.end())
        free_slot = layer.textures.insert(free_slot, std::move(slot));
    else
        *free_slot = std::move(slot);
    spoil_picture(); // the id may have named other texels in the last frame drawn
    result.id = static_cast<unsigned int>(free_slot - layer.textures.begin()) + 1;
    result.width = free_slot->width;
    result.height = free_slot->height;
    result.mipmaps = 1;
    result.format = PIXELFORMAT_UNCOMPRESSED_R8G8B8A8;
    return result;
}

void UnloadTexture(Texture2D texture) {
    TextureSlot* slot = find_texture(texture.id);
    if (slot == nullptr) return;
    // The batch may hold quads of the texture or of one of its copies.
    flush_batch();
    layer.batch_texture = nullptr;
    free_texture_slot(*slot);
    spoil_picture();
}
