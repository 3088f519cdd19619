// The baseline frame: what a bare SDL program must do to show the same picture's tiles, in its
// own window of the same size, with the same renderer and the same atlas image. No
// player, no text, no world table: only the tiles that are in the window, as textured quads.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "raylib.h"

namespace bench {

struct BareTile {
    float x, y;             // world pixels of the top-left corner
    float atlas_x, atlas_y; // atlas cell
    Color tint;
};

class BareFrame {
  public:
    // Opens the window and loads the atlas; stops the program when either fails.
    BareFrame(int width, int height, const char* atlas_path);
    ~BareFrame();
    BareFrame(const BareFrame&) = delete;
    BareFrame& operator=(const BareFrame&) = delete;

    // Clears, draws the tiles through the camera in one SDL_RenderGeometry call, presents and
    // polls events, as a minimal frame loop would.
    void frame(const std::vector<BareTile>& tiles, const Camera2D& camera);

  private:
    struct Sdl;
    std::unique_ptr<Sdl> sdl_;
};

} // namespace bench
