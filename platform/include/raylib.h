// The part of raylib 5.0's C API that the game calls, implemented on SDL2.
//
// Names, types, field layouts, key codes and behaviour follow raylib 5.0, so the game builds
// unchanged against a real raylib (configure with -DTESSAN_USE_RAYLIB=ON).
//
// Known differences from raylib:
// - BeginMode2D ignores Camera2D::rotation; the game always uses 0.
// - IsKeyPressed also reports a key that went down and up again between two frames, so a quick
//   tap is never lost.
// - The default font is our own pixel font (10-pixel-tall cells, glyphs up to 5 pixels wide),
//   embedded in the layer. DrawText scales it in whole steps, max(1, fontSize / 10), where
//   raylib scales by fontSize / 10 exactly; the two agree at sizes 10, 20, 30 and so on.
#ifndef TESSAN_PLATFORM_RAYLIB_H
#define TESSAN_PLATFORM_RAYLIB_H

#include <stdbool.h>

#define RAYLIB_VERSION_MAJOR 5
#define RAYLIB_VERSION_MINOR 0
#define RAYLIB_VERSION_PATCH 0
#define RAYLIB_VERSION "5.0"

// Colour literals that read the same in C and C++.
#ifdef __cplusplus
#define CLITERAL(type) type
#else
#define CLITERAL(type) (type)
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---- Types ------------------------------------------------------------------------------------

typedef struct Vector2 {
    float x;
    float y;
} Vector2;

typedef struct Color {
    unsigned char r;
    unsigned char g;
    unsigned char b;
    unsigned char a;
} Color;

typedef struct Rectangle {
    float x;
    float y;
    float width;
    float height;
} Rectangle;

typedef struct Camera2D {
    Vector2 offset; // screen position that the target is drawn at
    Vector2 target; // world position the camera looks at
    float rotation; // degrees; ignored by this layer
    float zoom;
} Camera2D;

typedef struct Texture {
    unsigned int id; // 0 when the texture failed to load
    int width;
    int height;
    int mipmaps;
    int format;
} Texture;

typedef Texture Texture2D;

// ---- Constants --------------------------------------------------------------------------------

typedef enum {
    FLAG_WINDOW_RESIZABLE = 0x00000004,
    FLAG_VSYNC_HINT = 0x00000040,
} ConfigFlags;

typedef enum {
    KEY_NULL = 0,
    KEY_SPACE = 32,
    KEY_ZERO = 48,
    KEY_ONE = 49,
    KEY_TWO = 50,
    KEY_THREE = 51,
    KEY_FOUR = 52,
    KEY_FIVE = 53,
    KEY_SIX = 54,
    KEY_SEVEN = 55,
    KEY_EIGHT = 56,
    KEY_NINE = 57,
    KEY_A = 65,
    KEY_B = 66,
    KEY_C = 67,
    KEY_D = 68,
    KEY_E = 69,
    KEY_F = 70,
    KEY_G = 71,
    KEY_H = 72,
    KEY_I = 73,
    KEY_J = 74,
    KEY_K = 75,
    KEY_L = 76,
    KEY_M = 77,
    KEY_N = 78,
    KEY_O = 79,
    KEY_P = 80,
    KEY_Q = 81,
    KEY_R = 82,
    KEY_S = 83,
    KEY_T = 84,
    KEY_U = 85,
    KEY_V = 86,
    KEY_W = 87,
    KEY_X = 88,
    KEY_Y = 89,
    KEY_Z = 90,
    KEY_ESCAPE = 256,
    KEY_ENTER = 257,
    KEY_TAB = 258,
    KEY_BACKSPACE = 259,
    KEY_RIGHT = 262,
    KEY_LEFT = 263,
    KEY_DOWN = 264,
    KEY_UP = 265,
} KeyboardKey;

// As raylib writes them; clang-format would take the braces for a block.
// clang-format off
#define LIGHTGRAY CLITERAL(Color){200, 200, 200, 255}
#define GRAY CLITERAL(Color){130, 130, 130, 255}
#define DARKGRAY CLITERAL(Color){80, 80, 80, 255}
#define YELLOW CLITERAL(Color){253, 249, 0, 255}
#define ORANGE CLITERAL(Color){255, 161, 0, 255}
#define RED CLITERAL(Color){230, 41, 55, 255}
#define GREEN CLITERAL(Color){0, 228, 48, 255}
#define LIME CLITERAL(Color){0, 158, 47, 255}
#define DARKGREEN CLITERAL(Color){0, 117, 44, 255}
#define BLUE CLITERAL(Color){0, 121, 241, 255}
#define WHITE CLITERAL(Color){255, 255, 255, 255}
#define BLACK CLITERAL(Color){0, 0, 0, 255}
#define BLANK CLITERAL(Color){0, 0, 0, 0}
// clang-format on

// ---- Window and timing ------------------------------------------------------------------------

void InitWindow(int width, int height, const char* title);
void CloseWindow(void);
bool WindowShouldClose(void); // close requested, KEY_ESCAPE pressed, or no window
bool IsWindowReady(void);     // false when InitWindow could not open the window
bool IsWindowResized(void);   // the size changed during the last event poll
int GetScreenWidth(void);
int GetScreenHeight(void);
void SetConfigFlags(unsigned int flags); // window flags take effect only before InitWindow
void SetTargetFPS(int fps);
float GetFrameTime(void); // seconds taken by the previous frame, waiting included
double GetTime(void);     // seconds since InitWindow
int GetFPS(void);

// ---- Keyboard ---------------------------------------------------------------------------------

bool IsKeyPressed(int key); // went down since the previous frame (repeats do not count)
bool IsKeyDown(int key);
bool IsKeyReleased(int key);
bool IsKeyUp(int key);

// ---- Drawing ----------------------------------------------------------------------------------

void BeginDrawing(void);
void EndDrawing(void); // presents the frame, waits out the frame-rate target, polls events
void ClearBackground(Color color);
void BeginMode2D(Camera2D camera);
void EndMode2D(void);

Texture2D LoadTexture(const char* fileName);
void UnloadTexture(Texture2D texture);
// A negative source width or height mirrors the image, as in raylib.
void DrawTextureRec(Texture2D texture, Rectangle source, Vector2 position, Color tint);
void DrawRectangle(int posX, int posY, int width, int height, Color color);

void DrawText(const char* text, int posX, int posY, int fontSize, Color color);
int MeasureText(const char* text, int fontSize);
void DrawFPS(int posX, int posY);

#ifdef __cplusplus
}
#endif

#endif
