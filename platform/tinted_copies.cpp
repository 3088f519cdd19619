// Tinted copies of textures, for SDL's software renderer.
//
// raylib multiplies each texel by the tint in its shader, and the 8-bit result rounds to the
// nearest level: round(texel * tint / 255). SDL's software blitters modulate by integer division,
// which truncates, so a tinted quad there comes out one level darker in most texels. So on that
// renderer each tint a texture is drawn with gets a copy of the texture made once with raylib's
// rounding, drawn untinted: white modulates nothing, and an opaque or fully transparent texel is
// then copied exactly. OpenGL multiplies and rounds as raylib does, so it keeps the vertex tint.
//
// Only where every texel of the copy is opaque or transparent: an opaque tint, and a texture
// without translucent texels (image_files.cpp keeps the texels of no other). SDL blends a
// translucent texel with rounding of its own, which differs from the GPU's whichever way it is
// tinted, and differs between its scaled and its unscaled blits once nothing is modulated.
//
// A texture keeps at most MAX_TINTED_COPIES; a tint beyond them is drawn with the vertex tint, as
// is every tint when a copy cannot be made.
#include <cstddef>
#include <cstdint>

#include "platform_state.h"

namespace platform {

namespace {

constexpr size_t MAX_TINTED_COPIES = 32; // the game draws three tints; a damaged world may add some

bool same_colour(Color a, Color b) {
    return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
}

// raylib's texel * tint, rounded to the nearest level as the GPU stores it: the product is never
// halfway between two levels, so adding 127 before the division rounds it.
uint8_t tinted(uint8_t texel, uint8_t tint) {
    return static_cast<uint8_t>((texel * tint + 127) / 255);
}

SDL_Texture* make_copy(const TextureSlot& slot, Color tint) {
    std::vector<uint8_t>& pixels = layer.tint_scratch;
    pixels.resize(slot.rgba.size());
    for (size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = tinted(slot.rgba[i], tint.r);
        pixels[i + 1] = tinted(slot.rgba[i + 1], tint.g);
        pixels[i + 2] = tinted(slot.rgba[i + 2], tint.b);
        pixels[i + 3] = tinted(slot.rgba[i + 3], tint.a);
    }
    SDL_Texture* t = SDL_CreateTexture(layer.renderer, SDL_PIXELFORMAT_RGBA32,
                                       SDL_TEXTUREACCESS_STATIC, slot.width, slot.height);
    if (t == nullptr) return nullptr;
    if (SDL_UpdateTexture(t, nullptr, pixels.data(), slot.width * 4) != 0) {
        SDL_DestroyTexture(t);
        return nullptr;
    }
    SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
    SDL_SetTextureScaleMode(t, SDL_ScaleModeNearest);
    return t;
}

} // namespace

SDL_Texture* tinted_copy(TextureSlot& slot, Color tint) {
    if (slot.rgba.empty() || tint.a != 255 || same_colour(tint, WHITE)) return nullptr;
    // Tiles of one kind come in runs, so the last copy used is asked for first.
    if (slot.last_copy < slot.copies.size() && same_colour(slot.copies[slot.last_copy].tint, tint))
        return slot.copies[slot.last_copy].texture;
    for (size_t i = 0; i < slot.copies.size(); i++) {
        if (!same_colour(slot.copies[i].tint, tint)) continue;
        slot.last_copy = i;
        return slot.copies[i].texture;
    }
    if (slot.copies.size() == MAX_TINTED_COPIES || slot.copies_failed) return nullptr;
    SDL_Texture* t = make_copy(slot, tint);
    if (t == nullptr) {
        slot.copies_failed = true; // and not tried again each frame
        return nullptr;
    }
    slot.last_copy = slot.copies.size();
    slot.copies.push_back({tint, t});
    return t;
}

void free_texture_slot(TextureSlot& slot) {
    for (const TintedCopy& c : slot.copies)
        SDL_DestroyTexture(c.texture);
    if (slot.texture != nullptr) SDL_DestroyTexture(slot.texture);
    slot = TextureSlot{};
}

} // namespace platform
