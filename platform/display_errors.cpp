// The X server's errors, in the layer's hands; see display_errors.h for why.
#include "display_errors.h"

#include <dlfcn.h>

#include <SDL_syswm.h> // Xlib's types, for the handlers' signatures

#include <cstdio>
#include <cstring>

namespace platform {

namespace {

using ErrorHandler = int (*)(Display*, XErrorEvent*);
using IOErrorHandler = int (*)(Display*);

// Xlib's functions, from the copy SDL loaded; null until catch_display_errors found them.
int (*sync_display)(Display*, Bool) = nullptr;
int (*error_text)(Display*, int, char*, int) = nullptr;

ErrorHandler handler_before = nullptr;
void (*on_lost)() = nullptr;
void (*on_other)() = nullptr;

// Only the thread that starts a renderer reads the display meanwhile: no other runs yet.
bool recording = false;
bool recorded = false;
char first_error[256] = "";

template <typename F> bool find(void* xlib, const char* name, F& fn) {
    void* found = dlsym(xlib, name);
    if (found == nullptr) return false;
    std::memcpy(&fn, &found, sizeof fn); // ISO C++ casts no object pointer to a function's
    return true;
}

int on_io_error(Display*) {
    on_lost();
    return 0; // not reached: Xlib ends the process after the handler anyway
}

int on_protocol_error(Display* display, XErrorEvent* e) {
    if (!recording) {
        if (on_other != nullptr) on_other();
        return handler_before != nullptr ? handler_before(display, e) : 0;
    }
    if (!recorded) {
        char text[160] = "";
        if (error_text != nullptr) error_text(display, e->error_code, text, sizeof text);
        if (text[0] == '\0') std::snprintf(text, sizeof text, "error %d", e->error_code);
        std::snprintf(first_error, sizeof first_error, "the X server refused request %d.%d: %s",
                      e->request_code, e->minor_code, text);
    }
    recorded = true;
    return 0;
}

Display* display_of(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (window == nullptr || !SDL_GetWindowWMInfo(window, &info)) return nullptr;
    return info.subsystem == SDL_SYSWM_X11 ? info.info.x11.display : nullptr;
}

} // namespace

void catch_display_errors(void (*lost)(), void (*other)()) {
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver == nullptr || SDL_strcmp(driver, "x11") != 0) return;
    void* xlib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (xlib == nullptr) return;
    IOErrorHandler (*set_io_error_handler)(IOErrorHandler) = nullptr;
    ErrorHandler (*set_error_handler)(ErrorHandler) = nullptr;
    on_lost = lost;
    on_other = other;
    if (find(xlib, "XSetIOErrorHandler", set_io_error_handler)) set_io_error_handler(on_io_error);
    if (find(xlib, "XSetErrorHandler", set_error_handler) && find(xlib, "XSync", sync_display)) {
        find(xlib, "XGetErrorText", error_text);
        handler_before = set_error_handler(on_protocol_error);
    }
    dlclose(xlib); // SDL keeps its own reference for as long as it uses Xlib
}

void start_recording_display_errors() {
    recording = true;
    recorded = false;
    first_error[0] = '\0';
}

bool stop_recording_display_errors(SDL_Window* window, char* what, size_t size) {
    // Nothing to wait for where the handlers are not ours (another video driver).
    if (sync_display != nullptr) {
        if (Display* display = display_of(window)) sync_display(display, False);
    }
    recording = false;
    if (recorded && what != nullptr && size > 0) std::snprintf(what, size, "%s", first_error);
    return recorded;
}

} // namespace platform
