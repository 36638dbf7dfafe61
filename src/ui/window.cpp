#include "ui/window.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <utility>

// Roboto Regular, linked into the executable by the build.
extern "C" const unsigned char zorv_roboto_begin[], zorv_roboto_end[];

namespace ui {

namespace {

// The text sizes the screens use, in sp.
constexpr float faceSizes[] = {14, 16, 24};

// Latin and Latin-1, and the ellipsis that marks outside text cut short (base::Clip).
constexpr ImWchar glyphRanges[] = {0x0020, 0x00ff, 0x2026, 0x2026, 0};

}  // namespace

FontCollection::FontCollection(float scale) : atlas_(std::make_unique<ImFontAtlas>()) {
  Rasterise(scale);
}

void FontCollection::Rasterise(float scale) {
  atlas_->Clear();
  faces_.clear();
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // the bytes live in the executable
  void* data = const_cast<unsigned char*>(zorv_roboto_begin);
  int bytes = static_cast<int>(zorv_roboto_end - zorv_roboto_begin);
  for (float sp : faceSizes)
    faces_.emplace_back(sp, atlas_->AddFontFromMemoryTTF(data, bytes, sp * scale, &config, glyphRanges));
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  atlas_->GetTexDataAsRGBA32(&pixels, &w, &h);
}

FontCollection::~FontCollection() = default;

ImFont* FontCollection::Face(float sp) const {
  auto nearest = std::min_element(faces_.begin(), faces_.end(), [sp](const auto& a, const auto& b) {
    return std::fabs(a.first - sp) < std::fabs(b.first - sp);
  });
  return nearest->second;
}

void Host::Invalidate() {
  if (!redraw_.exchange(true)) wake();
}

void Host::Option(std::initializer_list<WindowOption> options) {
  {
    std::lock_guard lock(optionsMutex_);
    pending_.insert(pending_.end(), options.begin(), options.end());
  }
  wake();
}

std::vector<WindowOption> Host::PendingOptions() {
  std::lock_guard lock(optionsMutex_);
  return pending_;
}

void Host::takeOptions(std::vector<WindowOption>& into) {
  into.clear();
  std::lock_guard lock(optionsMutex_);
  into.swap(pending_);
}

Window::Window(std::unique_ptr<Host> host) : host_(std::move(host)), scale_(host_->StartScale()) {
  host_->window_ = this;
  fonts_ = std::make_unique<FontCollection>(scale_);
  imgui_ = ImGui::CreateContext(fonts_->Atlas());
  ImGui::SetCurrentContext(imgui_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowPadding = ImVec2(0, 0);
  style.WindowBorderSize = 0;
  style.ItemSpacing = ImVec2(0, 0);
}

Window::~Window() {
  // Only tests destroy windows; the program ends with the window still open. The host shuts
  // its backends down while the context they belong to still exists.
  makeCurrent();
  host_.reset();
  ImGui::DestroyContext(imgui_);
}

void Window::makeCurrent() {
  ImGui::SetCurrentContext(imgui_);
}

Event Window::NextEvent() {
  makeCurrent();
  return host_->NextEvent();
}

void Window::Rescale(float scale) {
  if (!(scale > 0) || scale == scale_) return;
  makeCurrent();
  float old = scale_;
  scale_ = scale;
  // Glyphs are rasterised at their size in pixels: sharp text needs them made anew.
  fonts_->Rasterise(scale_);
  host_->Rescaled(old);
  Invalidate();
}

Context Window::BeginFrame(const FrameEvent& e) {
  makeCurrent();
  host_->NewFrame(e);
  ImGui::NewFrame();
  ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("##screen", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollWithMouse |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav);
  return Context{this, e.metric, e.size, e.now};
}

void Window::Submit() {
  makeCurrent();
  ImGui::End();
  ImGui::Render();
  host_->Present();
}

}  // namespace ui
