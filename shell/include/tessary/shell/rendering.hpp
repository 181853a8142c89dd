#pragma once
// How the window's web view draws its page.
#include <optional>
#include <string_view>

namespace tessary::shell {

// True for an OpenGL renderer (the GL_RENDERER text) that draws on the CPU: Mesa's llvmpipe,
// softpipe and swrast, and the other known software rasterisers.
bool is_software_renderer(std::string_view gl_renderer);

// Whether the web view composites its page with OpenGL. With a software renderer, or with none
// (no OpenGL context could be made), compositing draws the whole window on the CPU for every frame
// of an animation, so the view paints only what changed instead.
bool composite_with_gl(std::optional<std::string_view> gl_renderer);

}  // namespace tessary::shell
