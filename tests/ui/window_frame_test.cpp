// The real window (needs a display): a change of scale, and a frame that OpenGL cannot draw.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdint>
#include <memory>
#include <string>

#include "ui/glfw_host.h"
#include "ui/window.h"

namespace {

ui::Event DrawnFrame(ui::Window& window) {
  window.Invalidate();
  ui::Event e = window.NextEvent();
  if (e.kind == ui::Event::Kind::Frame) {
    window.BeginFrame(e.frame);
    window.Submit();
  }
  return e;
}

TEST(WindowFrame, OpenGlOutOfMemoryEndsTheWindowWithItsError) {
  ui::Window window(std::make_unique<ui::GlfwHost>("ZORV Desktop frame test", 300, 100));
  ui::Event first = DrawnFrame(window);
  ASSERT_EQ(first.kind, ui::Event::Kind::Frame) << (first.err ? first.err->text : "no frame");

  // A buffer larger than any machine's memory: the driver answers GL_OUT_OF_MEMORY, as it does
  // when the frame's own allocations fail. The window's context is current on this thread.
  using GenBuffers = void (*)(GLsizei, GLuint*);
  using BindBuffer = void (*)(GLenum, GLuint);
  using BufferData = void (*)(GLenum, std::intptr_t, const void*, GLenum);
  auto genBuffers = reinterpret_cast<GenBuffers>(glfwGetProcAddress("glGenBuffers"));
  auto bindBuffer = reinterpret_cast<BindBuffer>(glfwGetProcAddress("glBindBuffer"));
  auto bufferData = reinterpret_cast<BufferData>(glfwGetProcAddress("glBufferData"));
  ASSERT_TRUE(genBuffers && bindBuffer && bufferData);
  GLuint buffer = 0;
  genBuffers(1, &buffer);
  constexpr GLenum kArrayBuffer = 0x8892, kStreamDraw = 0x88E0;
  bindBuffer(kArrayBuffer, buffer);
  bufferData(kArrayBuffer, std::intptr_t{1} << 46, nullptr, kStreamDraw);
  bindBuffer(kArrayBuffer, 0);

  ASSERT_EQ(DrawnFrame(window).kind, ui::Event::Kind::Frame);
  for (int i = 0; i < 2; ++i) {  // and it stays closed
    ui::Event e = window.NextEvent();
    EXPECT_EQ(e.kind, ui::Event::Kind::Close);
    ASSERT_TRUE(e.err.has_value());
    EXPECT_EQ(e.err->text, "drawing a frame: OpenGL is out of memory");
  }
}

// The handler for a monitor of another scale, on a real window: it grows to keep its size in
// dp, and its next frames are drawn with glyphs rasterised and uploaded for the new scale.
TEST(WindowRescale, RealWindowKeepsItsSizeInDpAndDraws) {
  ui::Window window(std::make_unique<ui::GlfwHost>("ZORV Desktop rescale test", 300, 100));
  ui::Event first = DrawnFrame(window);
  ASSERT_EQ(first.kind, ui::Event::Kind::Frame) << (first.err ? first.err->text : "no frame");
  float to = window.Scale() * 2;
  window.Rescale(to);
  ui::Event e = DrawnFrame(window);
  ASSERT_EQ(e.kind, ui::Event::Kind::Frame) << (e.err ? e.err->text : "no frame");
  EXPECT_EQ(e.frame.metric.pxPerDp, to);
  EXPECT_EQ(e.frame.size, (ui::Size{first.frame.size.w * 2, first.frame.size.h * 2}));
  EXPECT_EQ(window.Fonts().Face(16)->FontSize, 16 * to);
  EXPECT_NE(ImGui::GetIO().Fonts->TexID, nullptr);
  EXPECT_EQ(DrawnFrame(window).kind, ui::Event::Kind::Frame);  // drawing goes on without an error
}

}  // namespace
