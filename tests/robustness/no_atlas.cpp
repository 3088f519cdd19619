// The three atlas calls game/tiles.cpp makes, as no-ops, so the world code (chunk files and the
// loaded-chunk table) links without a window or the platform layer.
#include "raylib.h"

extern "C" {
Texture2D LoadTexture(const char*) {
    return {};
}
void UnloadTexture(Texture2D) {}
void DrawTextureRec(Texture2D, Rectangle, Vector2, Color) {}
}
