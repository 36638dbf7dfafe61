#include "platform/window_icon.h"

#include <GLFW/glfw3.h>
#include <png.h>

#include <cstdint>
#include <cstring>
#include <vector>

// The Windows icon file (one PNG image behind a 22-byte directory), linked in by the build.
extern "C" const unsigned char zorv_icon_begin[], zorv_icon_end[];

namespace platform {

namespace {

// The directory's single entry: image size at byte 14, image offset at byte 18, little-endian.
std::uint32_t le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

base::Status SetWindowIcon(GLFWwindow* window) {
  std::size_t size = static_cast<std::size_t>(zorv_icon_end - zorv_icon_begin);
  if (size < 22) return base::Fail("loading the window icon: the icon file is too short");
  std::uint32_t bytes = le32(zorv_icon_begin + 14), offset = le32(zorv_icon_begin + 18);
  if (offset > size || bytes > size - offset) return base::Fail("loading the window icon: bad icon directory");

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, zorv_icon_begin + offset, bytes))
    return base::Fail(std::string("loading the window icon: ") + image.message);
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
    return base::Fail(std::string("loading the window icon: ") + image.message);

  // GLFW copies the pixels; the window manager scales the one picture to the sizes it shows.
  GLFWimage icon{static_cast<int>(image.width), static_cast<int>(image.height), pixels.data()};
  glfwSetWindowIcon(window, 1, &icon);
  return {};
}

}  // namespace platform
