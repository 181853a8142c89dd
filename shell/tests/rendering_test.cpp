#include "tessary/shell/rendering.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessary::shell {
namespace {

struct Renderer {
  std::string name;
  bool software;
};

TEST(RenderingTest, SoftwareRenderersAreToldFromGraphicsAdapters) {
  const Renderer cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa X11 swrast", true},
      {"zink Vulkan 1.3(llvmpipe (LLVM 15.0.6, 256 bits) (MESA_LLVMPIPE))", true},
      {"Google SwiftShader", true},
      {"GDI Generic", true},
      {"D3D12 (Microsoft Basic Render Driver)", true},
      // Adapters whose names mention LLVM (Mesa's shader compiler) are hardware all the same.
      {"AMD Radeon RX 6700 XT (navy_flounder, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
      {"virgl (NVIDIA GeForce RTX 3060/PCIe/SSE2)", false},
      {"SVGA3D; build: RELEASE;  LLVM;", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_software_renderer(c.name), c.software) << c.name;
    EXPECT_EQ(composite_with_gl(c.name), !c.software) << c.name;
  }
}

TEST(RenderingTest, NoOpenGlMeansNoCompositing) {
  EXPECT_FALSE(composite_with_gl(std::nullopt));
  EXPECT_FALSE(composite_with_gl(""));
}

}  // namespace
}  // namespace tessary::shell
