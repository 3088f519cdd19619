// The real layer, headless: it links on its own, opens a window, draws, honours the frame-rate
// target by waiting, and closes. Run with SDL_VIDEODRIVER=dummy.
#include <cstdio>

#include "raylib.h"

int main() {
    InitWindow(160, 120, "smoke");
    if (!IsWindowReady()) {
        std::fprintf(stderr, "window did not open\n");
        return 1;
    }
    SetTargetFPS(50);
    int failures = 0;
    for (int frame = 0; frame < 4; frame++) {
        BeginDrawing();
        ClearBackground(BLACK);
        DrawRectangle(10, 10, 20, 20, BLUE);
        DrawText("60 FPS", 5, 5, 20, LIME);
        EndDrawing();
        // A late wake-up can only lengthen a frame, so this bound is safe on a loaded machine.
        if (GetFrameTime() < 0.0195f) {
            std::fprintf(stderr, "frame %d took %.4f s, under the 50 FPS target\n", frame,
                         static_cast<double>(GetFrameTime()));
            failures++;
        }
    }
    if (WindowShouldClose()) {
        std::fprintf(stderr, "the window asked to close by itself\n");
        failures++;
    }
    CloseWindow();
    return failures == 0 ? 0 : 1;
}
