// The renderer rule as a table: which path each user's choice, GPU device and OpenGL renderer
// string gives.
#include <gtest/gtest.h>

#include "platform/render_path.h"

namespace {

using platform::RenderPath;

// One row of the table. Rows are filled by position, so reordering these fields means reordering
// every row of CASES too.
struct Case {
    const char* what;
    const char* named; // SDL_RENDER_DRIVER, null when unset
    bool gpu_device;
    // Null and the empty string are separate inputs with one meaning: on a GPU device both rows
    // expect accelerated.
    const char* gl_renderer; // null: not asked, or no answer
    RenderPath path;
};

constexpr const char* LLVMPIPE = "llvmpipe (LLVM 15.0.6, 256 bits)";
// This GPU string names LLVM just as LLVMPIPE does, so a rule that looked for "LLVM" alone would
// send a real GPU to software.
constexpr const char* RADEON = "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)";
constexpr const char* INTEL = "Mesa Intel(R) UHD Graphics 620 (KBL GT2)";
constexpr const char* NVIDIA = "NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2";

// The rows fix an order of precedence. A non-empty name wins over the rest: "opengl" with no GPU
// device still gives named. Without a name, no GPU device gives software. With a device, a CPU
// rasteriser's string gives software, even wrapped as in the zink row, and other strings give
// accelerated.
const Case CASES[] = {
    {"no GPU device: software, nothing asked", nullptr, false, nullptr, RenderPath::software},
    {"llvmpipe, as under Xvfb on a GPU machine", nullptr, true, LLVMPIPE, RenderPath::software},
    {"softpipe", nullptr, true, "softpipe", RenderPath::software},
    {"the classic swrast", nullptr, true, "Software Rasterizer", RenderPath::software},
    {"swrast, the driver's name alone", nullptr, true, "swrast", RenderPath::software},
    {"zink on lavapipe", nullptr, true, "zink (llvmpipe (LLVM 15.0.6, 256 bits))",
     RenderPath::software},
    {"a GPU whose driver compiles with LLVM", nullptr, true, RADEON, RenderPath::accelerated},
    {"a Mesa GPU", nullptr, true, INTEL, RenderPath::accelerated},
    {"NVIDIA's driver", nullptr, true, NVIDIA, RenderPath::accelerated},
    {"a GPU device but no answer: as before", nullptr, true, nullptr, RenderPath::accelerated},
    {"an empty answer is no answer", nullptr, true, "", RenderPath::accelerated},
    {"the user's software on a GPU", "software", true, NVIDIA, RenderPath::named},
    {"the user's opengl without a GPU device", "opengl", false, nullptr, RenderPath::named},
    {"the user's opengl on llvmpipe", "opengl", true, LLVMPIPE, RenderPath::named},
    {"a name SDL does not know is still the user's", "vulkan9", false, nullptr, RenderPath::named},
    {"an empty name is no name, without a GPU", "", false, nullptr, RenderPath::software},
    {"an empty name is no name, on a GPU", "", true, INTEL, RenderPath::accelerated},
};

TEST(RenderPath, EachCaseGivesItsPath) {
    for (const Case& c : CASES) {
        // EXPECT rather than ASSERT, so one wrong row does not hide those after it.
        EXPECT_EQ(platform::choose_render_path(c.named, c.gpu_device, c.gl_renderer), c.path)
            << c.what;
    }
}

} // namespace
