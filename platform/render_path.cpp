// Which of SDL's renderers the window draws with; see render_path.h for why.
#include "render_path.h"

#include <cstring>

namespace platform {

bool rasterises_on_cpu(const char* gl_renderer) {
    // Mesa's names: llvmpipe and softpipe are Gallium's, "Software Rasterizer" the classic
    // swrast's, "swrast" its driver's.
    static constexpr const char* NAMES[] = {"llvmpipe", "softpipe", "Software Rasterizer",
                                            "swrast"};
    if (gl_renderer == nullptr) return false;
    for (const char* name : NAMES) {
        if (std::strstr(gl_renderer, name) != nullptr) return true;
    }
    return false;
}

RenderPath choose_render_path(const char* named_driver, bool gpu_device, const char* gl_renderer) {
    if (named_driver != nullptr && named_driver[0] != '\0') return RenderPath::named;
    if (!gpu_device) return RenderPath::software;
    return rasterises_on_cpu(gl_renderer) ? RenderPath::software : RenderPath::accelerated;
}

} // namespace platform
