#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "seams.h"
#include "ui/auto_reconnect.h"
#include "ui/offscreen_host.h"
#include "ui/stop_screen.h"
#include "ui/updater.h"
#include "ui/widgets.h"

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kSecond = 1'000'000'000;
const ui::Color kBlack{0, 0, 0, 255}, kGreen{0, 200, 0, 255}, kRed{200, 0, 0, 255};

TEST(StatusLine, FollowsStartedConnectionAndRetryIn) {
  struct Case {
    bool started, connected;
    std::int64_t retryIn;
    const char* text;
    ui::Color color;
  } cases[] = {
      {false, false, 0, "Not started", kBlack},
      {false, true, 12 * kSecond, "Not started", kBlack},
      {true, true, 7 * kSecond, "Connected", kGreen},
      {true, false, 0, "Disconnected (Retrying in 0 seconds)", kRed},
      {true, false, -3 * kSecond / 10, "Disconnected (Retrying in 0 seconds)", kRed},
      {true, false, 5 * kSecond / 2, "Disconnected (Retrying in 2 seconds)", kRed},
      {true, false, 7 * kSecond / 2, "Disconnected (Retrying in 4 seconds)", kRed},
      {true, false, 296 * kSecond / 10, "Disconnected (Retrying in 30 seconds)", kRed},
      {true, false, -30 * kSecond, "Disconnected (Retrying in 30 seconds)", kRed},
  };
  for (const Case& c : cases) {
    ui::StatusLine line = ui::ConnectionStatusLine(c.started, c.connected, c.retryIn);
    EXPECT_STREQ(line.text.data(), c.text) << c.retryIn;
    EXPECT_EQ(line.color, c.color) << c.text;
  }
}

// The status line's tooltip: the server's answer, then the reconnect requests once there is one,
// then why the next request waits.
TEST(StatusTooltip, ServerAnswerThenReconnectRequestsThenTheWait) {
  std::tm local{};
  local.tm_year = 126;
  local.tm_mon = 11;
  local.tm_mday = 17;
  local.tm_hour = 13;
  local.tm_min = 5;
  local.tm_sec = 9;
  local.tm_isdst = -1;
  const std::time_t at = std::mktime(&local);
  steam::ServerStatus answer{true, {}, 24ms};
  answer.info.name = "ZORV";
  answer.info.map = "de_dust2";
  answer.info.players = 7;
  answer.info.maxPlayers = 24;
  const std::string status = "ZORV \u00B7 de_dust2 \u00B7 7/24 players \u00B7 24 ms";
  using Why = steam::RequestWait::Why;
  const steam::RequestWait silent{Why::ServerSilent}, full{Why::ServerFull, 24, 24};
  struct Case {
    std::optional<steam::ServerStatus> latest;
    int requests;
    steam::RequestWait wait;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, 0, {}, ""},
      {answer, 0, {}, status},
      {steam::ServerStatus{}, 0, {}, "The server does not answer"},
      {std::nullopt, 1, {}, "Reconnect requests: 1, the last at 13:05:09"},
      {answer, 12, {}, status + "\nReconnect requests: 12, the last at 13:05:09"},
      {steam::ServerStatus{}, 3, silent,
       "The server does not answer\nReconnect requests: 3, the last at 13:05:09\nWaiting for the server to answer"},
      {std::nullopt, 0, silent, "Waiting for the server to answer"},
      {answer, 1, full,
       status + "\nReconnect requests: 1, the last at 13:05:09\nServer full (24/24); joining when a slot frees"},
  };
  for (const Case& c : cases) EXPECT_EQ(ui::StatusTooltip(c.latest, c.requests, at, c.wait), c.text);
}

TEST(SpaceEvenlyColumn, PlacesChildrenInPixels) {
  struct Case {
    ui::Size window;
    float scale;
    int heights[4];
    ui::Rect want[4];
  } cases[] = {
      // Leftover 311 px: five gaps of 62, the last pixel unused.
      {{600, 400},
       1,
       {14, 16, 34, 25},
       {{10, 62, 580, 14}, {10, 138, 580, 16}, {10, 216, 580, 34}, {10, 312, 580, 25}}},
      {{900, 600},
       1.5,
       {21, 24, 51, 38},
       {{15, 93, 870, 21}, {15, 207, 870, 24}, {15, 324, 870, 51}, {15, 468, 870, 38}}},
      {{1200, 800},
       2,
       {28, 32, 68, 50},
       {{20, 124, 1160, 28}, {20, 276, 1160, 32}, {20, 432, 1160, 68}, {20, 624, 1160, 50}}},
      // Taller content than window: no gaps, children stacked from the top.
      {{300, 100}, 1, {28, 19, 36, 25}, {{10, 0, 280, 28}, {10, 28, 280, 19}, {10, 47, 280, 36}, {10, 83, 280, 25}}},
  };
  for (const Case& c : cases) {
    ui::Rect got[4];
    ui::SpaceEvenlyColumn(c.window, ui::Metric{c.scale, c.scale}, ui::Insets{0, 0, 10, 10}, c.heights, got);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], c.want[i]) << c.window.w << "x" << c.window.h << " child " << i;
  }
}

// Asks for a frame, then lays out `screen` in it and submits it.
template <class Screen>
void Frame(ui::Window& window, Screen& screen) {
  window.Invalidate();
  ui::Event e = window.NextEvent();
  ASSERT_EQ(e.kind, ui::Event::Kind::Frame);
  ui::Context gtx = window.BeginFrame(e.frame);
  screen.Layout(gtx);
  window.Submit();
}

// The option requests still pending after `frames` frames, as (kind, w, h) in dp.
template <class Screen>
std::vector<std::tuple<ui::WindowOption::Kind, float, float>> OptionsAfter(ui::Window& window, Screen& screen,
                                                                           int frames) {
  for (int i = 0; i < frames; ++i) Frame(window, screen);
  std::vector<std::tuple<ui::WindowOption::Kind, float, float>> out;
  for (const ui::WindowOption& o : window.PendingOptions()) out.emplace_back(o.kind, o.wDp, o.hDp);
  return out;
}

constexpr auto kWindowed = ui::WindowOption::Kind::Windowed;
constexpr auto kSize = ui::WindowOption::Kind::Size;

struct AutoReconnectTest : ::testing::Test {
  std::unique_ptr<ui::Window> window = ui::OffscreenWindow({600, 400}, 1);
  steam::RunStatus state;
  seams::RecordingControl control;
  ui::AutoReconnect screen = ui::NewAutoReconnect(*window, state, control);
};

TEST_F(AutoReconnectTest, TakesOneClickPerFrame) {
  screen.startButton.pending = 2;  // two clicks registered in the same frame

  Frame(*window, screen);
  EXPECT_TRUE(screen.started);
  EXPECT_EQ(screen.startButton.pending, 1);
  EXPECT_EQ(control.calls, (std::vector<std::string>{"start"}));

  Frame(*window, screen);
  EXPECT_FALSE(screen.started);
  EXPECT_EQ(screen.startButton.pending, 0);

  Frame(*window, screen);
  EXPECT_FALSE(screen.started);
  EXPECT_EQ(control.calls, (std::vector<std::string>{"start", "stop"}));
}

// A launcher that cannot start: no run begins, and the button still reads Start.
TEST_F(AutoReconnectTest, FailedStartLeavesTheScreenStopped) {
  control.startResult = base::Fail("exec: \"xdg-open\": executable file not found in $PATH");
  screen.startButton.pending = 1;
  Frame(*window, screen);
  EXPECT_FALSE(screen.started);
  EXPECT_EQ(control.calls, (std::vector<std::string>{"start"}));
}

TEST_F(AutoReconnectTest, SizeRequestedOnFirstFrameOnly) {
  EXPECT_EQ(OptionsAfter(*window, screen, 3),
            (std::vector<std::tuple<ui::WindowOption::Kind, float, float>>{{kWindowed, 0, 0}, {kSize, 600, 400}}));
}

TEST_F(AutoReconnectTest, PointerClickOnButtonActsOnNextFrame) {
  // Where the button sits at 600 x 400: the same measurements the screen makes.
  int width = 580;
  ui::Context probe{window.get(), ui::Metric{1, 1}, {600, 400}, 0};
  const int withButton[] = {
      ui::MeasureLabel(screen.theme, 14, "Apasa pe butonul START daca vrei sa fi un KX-ist adevarat!!", width).h,
      ui::MeasureLabel(screen.theme, 16, "Not started", width).h, ui::ButtonHeight(probe, screen.theme), 25};
  ui::Rect boxes[4];
  ui::SpaceEvenlyColumn({600, 400}, probe.metric, {0, 0, 10, 10}, withButton, boxes);
  Frame(*window, screen);  // makes the window's toolkit state current
  ImGuiIO& io = ImGui::GetIO();

  struct Step {
    bool down;
    int pendingAfter;
    bool startedAfter;
  } steps[] = {{false, 0, false}, {true, 0, false}, {false, 1, false}, {false, 0, true}};
  for (const Step& s : steps) {
    io.MousePos = ImVec2(float(boxes[2].x + boxes[2].w / 2), float(boxes[2].y + boxes[2].h / 2));
    io.MouseDown[0] = s.down;
    Frame(*window, screen);
    EXPECT_EQ(screen.startButton.pending, s.pendingAfter);
    EXPECT_EQ(screen.started, s.startedAfter);
  }
}

// Every vertex of the frame that `screen` lays out, and the window's size in pixels.
struct Drawn {
  ImVec2 size;
  std::vector<ImDrawVert> vertices;
};

template <class Screen>
Drawn DrawFrame(ui::Window& window, Screen& screen) {
  Frame(window, screen);
  ImDrawData* data = ImGui::GetDrawData();
  Drawn out{data->DisplaySize, {}};
  for (int i = 0; i < data->CmdListsCount; ++i)
    out.vertices.insert(out.vertices.end(), data->CmdLists[i]->VtxBuffer.begin(), data->CmdLists[i]->VtxBuffer.end());
  return out;
}

// The window moved to a monitor of another scale: the next frame is drawn exactly as a window
// made at that scale draws it, with glyphs rasterised for the new size.
TEST(WindowRescale, RasterisesFontsAnewAndKeepsTheLayout) {
  for (float to : {2.0f, 1.5f, 0.75f}) {
    ui::MonitorState state;
    seams::RecordingControl control;
    auto moved = ui::OffscreenWindow({600, 400}, 1);
    ui::AutoReconnect screen = ui::NewAutoReconnect(*moved, state, control);
    Frame(*moved, screen);
    moved->Rescale(to);
    Drawn after = DrawFrame(*moved, screen);

    auto fresh = ui::OffscreenWindow({static_cast<int>(600 * to), static_cast<int>(400 * to)}, to);
    ui::AutoReconnect freshScreen = ui::NewAutoReconnect(*fresh, state, control);
    Drawn want = DrawFrame(*fresh, freshScreen);

    EXPECT_EQ(after.size.x, want.size.x) << to;
    EXPECT_EQ(after.size.y, want.size.y) << to;
    EXPECT_EQ(moved->Scale(), to);
    for (float sp : {14.0f, 16.0f, 24.0f}) EXPECT_EQ(moved->Fonts().Face(sp)->FontSize, sp * to) << sp;
    ASSERT_EQ(after.vertices.size(), want.vertices.size()) << to;
    for (std::size_t i = 0; i < want.vertices.size(); ++i) {
      const ImDrawVert &a = after.vertices[i], &b = want.vertices[i];
      ASSERT_TRUE(a.pos.x == b.pos.x && a.pos.y == b.pos.y && a.uv.x == b.uv.x && a.uv.y == b.uv.y && a.col == b.col)
          << "scale " << to << ", vertex " << i << ": (" << a.pos.x << ", " << a.pos.y << ") against (" << b.pos.x
          << ", " << b.pos.y << ")";
    }
  }
}

// Header, the failure's line, what to do, the log: the longest gives way before the others.
TEST(StopScreen, KeepsWhatToDoAndTheLogInView) {
  struct Case {
    std::vector<int> lines;
    int room;
    std::vector<int> want;
  } cases[] = {
      {{1, 3, 2, 1}, 10, {1, 3, 2, 1}},
      {{1, 40, 2, 1}, 10, {1, 3, 2, 1}},
      // Down to one line of its own, then the last ones go.
      {{1, 40, 2, 1}, 7, {1, 1, 2, 0}},
      {{1, 40, 2, 1}, 0, {0, 0, 0, 0}},
      {{2, 2}, 1, {1, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(ui::KeptLines(c.lines, c.room), c.want) << c.room;
}

std::string Repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Whatever the text and the window, OK is whole inside the window, no text is drawn over it, and
// a click on it is taken.
TEST(StopScreen, OkStaysInViewAndTakesTheClickWhateverTheText) {
  auto message = [](const std::string& line) {
    return "ZORV Desktop stopped:\n\n" + line + "\n\nStart it again later.\n\nThe log: /tmp/Velmorandix/logs.txt";
  };
  const std::pair<const char*, std::string> texts[] = {
      {"an ordinary line", message("Get \"http://127.0.0.1:8765/zorv-desktop/version.json\": connection refused")},
      {"600 line feeds, escaped and clipped", message(Repeated("\\n", 500) + "\u2026")},
      {"one unbroken line", message(std::string(1000, 'W'))},
      {"600 lines in one paragraph", message(Repeated("x\n", 600))},
      {"600 paragraphs", message(Repeated("x\n\n", 600))},
  };
  struct Screen {
    ui::Size size;
    float scale;
  } screens[] = {
      {{600, 400}, 1},
      {{1200, 800}, 2},
      {{300, 100}, 1},  // the updater's window, before the size request takes
      {{600, 400}, 4},  // a scale that the window could not follow
  };
  const ImU32 buttonFill = IM_COL32(63, 81, 181, 255), text = IM_COL32(0, 0, 0, 255);
  EXPECT_NE(ui::OffscreenWindow({600, 400}, 1)->Fonts().Face(16)->FindGlyphNoFallback(0x2026), nullptr)
      << "the mark of a cut text is drawn as the fallback glyph";
  for (const auto& [what, message] : texts) {
    for (const Screen& at : screens) {
      SCOPED_TRACE(std::string(what) + " at " + std::to_string(at.size.w) + "x" + std::to_string(at.size.h) +
                   ", scale " + std::to_string(at.scale));
      auto window = ui::OffscreenWindow(at.size, at.scale);
      ui::StopScreen screen = ui::NewStopScreen(*window, "ZORV Desktop stopped", message);
      Frame(*window, screen);
      ImDrawData* data = ImGui::GetDrawData();
      ImVec2 low(FLT_MAX, FLT_MAX), high(-FLT_MAX, -FLT_MAX);
      for (int i = 0; i < data->CmdListsCount; ++i)
        for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer)
          if (v.col == buttonFill) {
            low = ImVec2(std::min(low.x, v.pos.x), std::min(low.y, v.pos.y));
            high = ImVec2(std::max(high.x, v.pos.x), std::max(high.y, v.pos.y));
          }
      ASSERT_LT(low.x, high.x) << "no OK button drawn";
      EXPECT_GE(low.x, 0);
      EXPECT_GE(low.y, 0);
      EXPECT_LE(high.x, at.size.w);
      EXPECT_LE(high.y, at.size.h);
      ui::Context probe{window.get(), ui::Metric{at.scale, at.scale}, at.size, 0};
      // Half a pixel at each edge is the fill's fringe, of another colour.
      EXPECT_NEAR(high.y - low.y + 1, float(ui::ButtonHeight(probe, screen.theme)), 0.01) << "OK squeezed";
      // A glyph shows as far down as its quad reaches, within its command's clip.
      float textBottom = 0;
      for (int i = 0; i < data->CmdListsCount; ++i) {
        const ImDrawList* list = data->CmdLists[i];
        for (const ImDrawCmd& cmd : list->CmdBuffer)
          for (unsigned k = 0; k < cmd.ElemCount; ++k) {
            const ImDrawVert& v = list->VtxBuffer[cmd.VtxOffset + list->IdxBuffer[cmd.IdxOffset + k]];
            if (v.col == text) textBottom = std::max(textBottom, std::min(v.pos.y, cmd.ClipRect.w));
          }
      }
      EXPECT_GT(textBottom, 0) << "no text drawn";
      EXPECT_LE(textBottom, low.y) << "text drawn over OK";

      ImGuiIO& io = ImGui::GetIO();
      for (bool down : {false, true, false}) {
        io.MousePos = ImVec2((low.x + high.x) / 2, (low.y + high.y) / 2);
        io.MouseDown[0] = down;
        Frame(*window, screen);
      }
      Frame(*window, screen);
      EXPECT_TRUE(screen.Acknowledged);
    }
  }
}

struct UpdaterTest : ::testing::Test {
  std::unique_ptr<ui::Window> window = ui::OffscreenWindow({300, 100}, 1);
  ui::UpdatePhase phase;
  int starts = 0;
  ui::Updater screen = ui::NewUpdater(*window, phase, [this] { ++starts; });
};

TEST(UpdaterText, OneTextPerState) {
  EXPECT_STREQ(ui::UpdateStateText(0), "Checking for updates...");
  EXPECT_STREQ(ui::UpdateStateText(1), "Downloading updates...");
  EXPECT_STREQ(ui::UpdateStateText(2), "Download finished! Restarting...");
  EXPECT_STREQ(ui::UpdateStateText(3), "Installing dependencies...");
  EXPECT_STREQ(ui::UpdateStateText(4), "");
  EXPECT_STREQ(ui::UpdateStateText(-1), "");
}

TEST_F(UpdaterTest, AsksForItsSizeOnEveryFrame) {
  std::vector<std::tuple<ui::WindowOption::Kind, float, float>> want;
  for (int frame = 0; frame < 3; ++frame) want.insert(want.end(), {{kWindowed, 0, 0}, {kSize, 300, 100}});
  EXPECT_EQ(OptionsAfter(*window, screen, 3), want);
  EXPECT_EQ(starts, 1) << "the update phase is begun on the first frame only";
}

}  // namespace
