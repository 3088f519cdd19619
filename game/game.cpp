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
// The exit wait's lines, under the status line.
constexpr int EXIT_WAIT_Y = 50, EXIT_WAIT_LINE = 25;

Player player;
World world;
Session session;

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
    if (world.refused) return EXIT_FAILURE; // another game has it: its line said so
    start_saving_in_background(world);
    finish_saves_on_exit(session, world); // a library's exit() (a lost display) still saves
    set_tile(world, tree_tile, START_TREE);
    // Stops here when the world's directory could not be made.
    if (!save_world(world)) return EXIT_FAILURE;

    game_loop();

    // ---- Shutdown ----
    unload_tilemap();
    CloseWindow();
    return session.lost ? EXIT_FAILURE : EXIT_SUCCESS;
}

// Each pass does what the session's phase asks; the session moves itself on.
void game_loop() {
    while (session.phase != Phase::DONE) {
        update_session(session, world);
        switch (session.phase) {
        case Phase::PLAYING:
            frame();
            break;
        case Phase::WAITING_FOR_DISK:
            draw_frame(); // the world as it was left, and what the exit waits for
            break;
        case Phase::QUITTING:
            finish_session(session, world);
            break;
        case Phase::DONE:
            break;
        }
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
    if (session.phase != Phase::WAITING_FOR_DISK || session.frames_shown == 0) return;
    const ExitWait& wait = session.wait;
    char text[192];
    const char* s = wait.chunks == 1 ? "" : "s";
    if (wait.failing) {
        std::snprintf(text, sizeof text, "Waiting for the disk to save %zu chunk%s (%s: %s)",
                      wait.chunks, s, file_step_name(wait.trouble.step),
                      std::strerror(wait.trouble.error));
    } else {
        std::snprintf(text, sizeof text, "Waiting for the disk to save %zu chunk%s", wait.chunks,
                      s);
    }
    DrawText(text, STATUS_X, EXIT_WAIT_Y, STATUS_FONT_SIZE, STATUS_COLOR);
    DrawText(exit_wait_advice(wait, text, sizeof text), STATUS_X, EXIT_WAIT_Y + EXIT_WAIT_LINE,
             STATUS_FONT_SIZE, STATUS_COLOR);
}

void draw_status_line() {
    char text[128];
    DrawText(format_status_line(player, world, text, sizeof text), STATUS_X, STATUS_Y,
             STATUS_FONT_SIZE, STATUS_COLOR);
}

} // namespace game
