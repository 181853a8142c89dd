/*
 * Decides whether to composite with OpenGL from the GL renderer string, refusing any renderer
 * whose lowercased name contains a known software-rasterizer name.
 */
#include "tessary/shell/rendering.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace tessary::shell {

bool is_software_renderer(std::string_view gl_renderer) {
  std::string name(gl_renderer);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::array<std::string_view, 8> software{
      "llvmpipe", "softpipe", "swrast", "software rasterizer", "lavapipe", "swiftshader", "gdi generic",
      "microsoft basic render"};
  return std::any_of(software.begin(), software.end(),
                     [&](std::string_view s) { return name.find(s) != std::string::npos; });
}

bool composite_with_gl(std::optional<std::string_view> gl_renderer) {
  // A missing or empty renderer string also means no GL.
  return gl_renderer && !gl_renderer->empty() && !is_software_renderer(*gl_renderer);
}

}  // namespace tessary::shell
