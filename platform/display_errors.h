// The X server's errors, in the layer's hands: a lost display, and the protocol errors that
// starting a renderer may draw.
//
// Xlib's default handlers print their lines and end the process, a lost display with exit(1) as
// raylib's window does, a protocol error (a request the server refused) at once. A refused
// request while a renderer starts is not the end of the game, only of that renderer: so while a
// start runs, its errors are recorded instead and the start counts as failed. Outside a start they
// go where they went before. Xlib is reached through the copy SDL loaded, so the layer does not
// link it.
#pragma once

#include <SDL.h>

#include <cstddef>

namespace platform {

// Installs the handlers on SDL's X11 video (nothing on another driver). A lost display calls
// `lost`, and a protocol error while none is recorded `other`, when given, else the handler before
// ours (SDL's, then Xlib's); each ends the process.
void catch_display_errors(void (*lost)(), void (*other)() = nullptr);

// Records the X server's protocol errors from here on, instead of handing them on.
void start_recording_display_errors();

// Waits until the X server has answered every request sent so far on `window`'s display, so that
// each error they drew has been recorded, then stops recording. True when any came, the first one
// described in `what`.
bool stop_recording_display_errors(SDL_Window* window, char* what, size_t size);

} // namespace platform
