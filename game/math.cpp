#include "game/math.h"

#include <cmath>
#include <limits>

namespace game {

Vector2 vec2i_to_vec2(Vec2i v) {
    return {static_cast<float>(v.x), static_cast<float>(v.y)};
}

static int64_t truncate_to_int32(float f) {
    if (std::isnan(f)) return 0;
    // Both bounds are exact in float; anything beyond them saturates instead of overflowing.
    if (f <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    if (f >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(f);
}

Vec2i vec2_to_vec2i(Vector2 v) {
    return {truncate_to_int32(v.x), truncate_to_int32(v.y)};
}

Vec2i world_pos_to_chunk_pos(Vector2 t) {
    const auto size = static_cast<float>(CHUNK_SIZE);
    return {static_cast<int64_t>(std::floor(t.x / size)),
            static_cast<int64_t>(std::floor(t.y / size))};
}

Vec2i get_local_chunk_pos(Vec2i t) {
    // CHUNK_SIZE is a power of two, so masking the two's-complement value is the floored modulo.
    static_assert((CHUNK_SIZE & (CHUNK_SIZE - 1)) == 0);
    return {t.x & (CHUNK_SIZE - 1), t.y & (CHUNK_SIZE - 1)};
}

std::string to_text(Vec2i v) {
    return "Vec2i{x = " + std::to_string(v.x) + ", y = " + std::to_string(v.y) + "}";
}

} // namespace game
