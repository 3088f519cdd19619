#include "game/game.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "game/draw.h"
#include "game/session_end.h"
#include "raylib.h"

namespace game {

constexpr int WINDOW_WIDTH = 1280;
constexpr int WINDOW_HEIGHT = 720;
constexpr const char* WINDOW_TITLE = "Tessan game";
constexpr int TARGET_FPS = 60;
constexpr const char* WORLD_NAME = "test_world";
constexpr Vec2i START_TREE = {400, 400};
constexpr Color BACKGROUND = {0, 0, 0, 255};
constexpr int FPS_X = 5, FPS_Y = 5;
constexpr int STATUS_X = 5, STATUS_Y = 25, STATUS_FONT_SIZE = 20;
constexpr Color STATUS_COLOR = {230, 41, 55, 255};
// The exit wait's lines, under the status line, once it has lasted this long.
constexpr double EXIT_WAIT_QUIET = 1.0;
constexpr int EXIT_WAIT_Y = 50, EXIT_WAIT_LINE = 25;

struct ExitWait {
    bool shown = false;
    size_t chunks = 0; // of changed chunks not yet on disk
};
ExitWait exit_wait;

Player player;
World world;

int main() {
    // ---- Startup ----
    // A console that goes away (a closed pipe) must not end the game; print_line reports it.
    std::signal(SIGPIPE, SIG_IGN);
    // Before the window: a logout or a kill during startup ends the session like closing it.
    catch_ending_signals();
    InitWindow(WINDOW_WIDTH, WINDOW_HEIGHT, WINDOW_TITLE);
    // No window, no game, and no world touched: the graphics library has said why.
    if (!IsWindowReady()) return EXIT_FAILURE;
    SetConfigFlags(FLAG_VSYNC_HINT); // after the window is open, so it leaves it as it is
    SetTargetFPS(TARGET_FPS);
    player = make_player();
    load_tilemap();
    world = create_world(WORLD_NAME); // makes data/worlds/NAME once it knows the world is its own
    start_saving_in_background(world);
    finish_saves_on_exit(world); // a library's exit() (a lost display) still saves everything
    set_tile(world, tree_tile, START_TREE);
    save_world(world); // stops here when the world's directory could not be made

    game_loop();

    // ---- Shutdown ----
    // Every change was handed to the writer when it was made; what it has not yet put on disk is
    // waited for in the window, and a change that cannot be written fails the exit.
    const bool given_up = exit_wait_loop();
    unload_tilemap();
    CloseWindow();
    return end_session(world, !given_up) ? EXIT_SUCCESS : EXIT_FAILURE;
}

void game_loop() {
    while (!WindowShouldClose() && !ending_signal_received())
        frame();
}

// The window stays open, drawn, while changes are still on their way to the disk, and says so
// once they have taken a moment. Returns true when the player quit again without them; a signal
// leaves the rest to the bounded wait of end_session.
bool exit_wait_loop() {
    if (ending_signal_received()) return false;
    const std::vector<Vec2i> unsaved = begin_exit_saves(world);
    const double start = GetTime();
    for (;;) {
        poll_saves(world);
        exit_wait.chunks = unsaved_count(world, unsaved);
        if (exit_wait.chunks == 0 || ending_signal_received()) return false;
        if (WindowShouldClose()) return true;
        if (!exit_wait.shown && GetTime() - start >= EXIT_WAIT_QUIET) {
            exit_wait.shown = true;
            say_exit_wait(world, unsaved);
        }
        draw_frame();
    }
}

// The drawing calls are indented by their Begin/End pairs, so the nesting shows.
// clang-format off
void frame() {
    update();
    draw_frame();
}

void draw_frame() {
    BeginDrawing();
        ClearBackground(BACKGROUND);
        BeginMode2D(player.camera);
            draw();
        EndMode2D();
        DrawFPS(FPS_X, FPS_Y);
        draw_status_line();
        draw_exit_wait();
    EndDrawing();
}
// clang-format on

void update() {
    player_update(player, world);
    poll_saves(world);
}

void draw() {
    draw_world(world);
    draw_player(player);
}

// ---- Status line ------------------------------------------------------------------------------

const char* format_status_line(const Player& p, World& w, char* buf, size_t size) {
    const Vector2 g = get_player_grid_position(p);
    const Vec2i tile_pos = vec2_to_vec2i(g);
    const Tile& tile = get_world_tile(w, tile_pos);
    char type_buf[32], mode_buf[48];
    std::snprintf(buf, size, "POS: [%d,%d] : %s | MODE: %s", static_cast<int>(tile_pos.x),
                  static_cast<int>(tile_pos.y),
                  tile_type_name(tile.type, type_buf, sizeof type_buf),
                  interact_mode_name(p.mode, mode_buf, sizeof mode_buf));
    return buf;
}

// ---- Exit wait --------------------------------------------------------------------------------

void draw_exit_wait() {
    if (!exit_wait.shown) return;
    char text[192];
    const char* s = exit_wait.chunks == 1 ? "" : "s";
    const FileResult& trouble = world.save_trouble;
    if (trouble.ok) {
        std::snprintf(text, sizeof text, "Waiting for the disk to save %zu chunk%s",
                      exit_wait.chunks, s);
    } else {
        std::snprintf(text, sizeof text, "Waiting for the disk to save %zu chunk%s (%s: %s)",
                      exit_wait.chunks, s, file_step_name(trouble.step),
                      std::strerror(trouble.error));
    }
    DrawText(text, STATUS_X, EXIT_WAIT_Y, STATUS_FONT_SIZE, STATUS_COLOR);
    std::snprintf(text, sizeof text,
                  "Free some disk space, or press Escape again to quit and lose %s",
                  exit_wait.chunks == 1 ? "its change" : "their changes");
    DrawText(text, STATUS_X, EXIT_WAIT_Y + EXIT_WAIT_LINE, STATUS_FONT_SIZE, STATUS_COLOR);
}

void draw_status_line() {
    char text[128];
    DrawText(format_status_line(player, world, text, sizeof text), STATUS_X, STATUS_Y,
             STATUS_FONT_SIZE, STATUS_COLOR);
}

} // namespace game
