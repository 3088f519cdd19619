// The game in a window the player may resize, as a build that asks for FLAG_WINDOW_RESIZABLE
// before InitWindow would open it: the window test resizes it and checks the camera follows.
#include "game/game.h"
#include "raylib.h"

int main() {
    SetConfigFlags(FLAG_WINDOW_RESIZABLE);
    return game::main();
}
