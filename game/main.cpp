// The process entry point; the game itself starts in game::main.
#include "game/game.h"

int main() {
    return game::main();
}
