// Which scene graph draws the window: Qt Quick's own, except the software one where OpenGL
// itself would run in software; the OpenGL driver is loaded to ask only where a device exists.
#include <gtest/gtest.h>

#include "ui.h"

using namespace kestro;

// The decision is checked as a table: what is known before any driver is loaded, the renderer's
// name where it may be asked for, and the expected choice.
TEST(SceneGraph, SoftwareWhereOpenGlWouldRunInSoftware) {
  struct Case {
    const char* what;
    bool userChose, openGl, device;
    const char* renderer;  // nullptr: asking for it fails the case
    bool software;
  };
  // Direct3D and a scene graph named by the user settle the matter without a question, as does a
  // missing device; the remaining rows are decided by what the renderer callback returns.
  const Case cases[] = {
      {"no graphics device: the driver is never loaded", false, true, false, nullptr, true},
      {"Mesa's llvmpipe", false, true, true, "llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"Mesa's softpipe", false, true, true, "softpipe", true},
      {"WARP under WSL", false, true, true, "D3D12 (Microsoft Basic Render Driver)", true},
      {"no context could be made", false, true, true, "", true},
      {"an Intel GPU", false, true, true, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"an NVIDIA GPU", false, true, true, "NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
      {"a virtual GPU drawn by the host", false, true, true, "virgl (ANGLE (NVIDIA))", false},
      {"the user named a scene graph", true, true, false, nullptr, false},
      {"Direct3D on Windows", false, false, true, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int asked = 0;
    // The renderer is passed as a callback, not as a value, so the decision can be made without
    // loading the driver. Counting the calls proves that it was.
    const SceneGraphChoice choice = sceneGraphFor({.userChose = c.userChose,
                                                   .openGl = c.openGl,
                                                   .device = c.device,
                                                   .renderer = [&] {
                                                     ++asked;
                                                     return QString::fromUtf8(c.renderer ? c.renderer : "");
                                                   }});
    EXPECT_EQ(choice.software, c.software) << choice.reason.toStdString();
    EXPECT_FALSE(choice.reason.isEmpty());
    // A null name demands that the callback was never called. A name with text in it must be
    // quoted in the reason. An empty name leaves nothing to look for, so only the two checks above
    // apply.
    if (!c.renderer) {
      EXPECT_EQ(asked, 0);
    } else if (*c.renderer) {
      EXPECT_TRUE(choice.reason.contains(QString::fromUtf8(c.renderer))) << choice.reason.toStdString();
    }
  }
}
