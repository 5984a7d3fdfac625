// Painting and the mouse: what reaches the screen, clipped to the update
// region; background brushes; the capture during a drag.

#include "user_x11_fixture.h"

using namespace testing_support;
using namespace user_testing;

namespace {

using PaintTest = XUserTest;
using MouseTest = XUserTest;


uint32_t Rgb(COLORREF color) { return (GetRValue(color) << 16) | (GetGValue(color) << 8) | GetBValue(color); }

// Shows a window and handles everything its mapping brought.
void ShowAndSettle(HWND hwnd) {
  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);
  GdiFlush();  // the round trip after which the exposures have been read
  PumpPending();
  GdiFlush();  // and the drawing done
}

TEST_F(PaintTest, BandFromTheTopOfTheUpdateRectangleIsClippedToTheUpdateRegion) {
  constexpr int kLeft = 100, kTop = 100, kWidth = 320, kHeight = 240;
  g_behaviour.paintBand = true;
  HWND hwnd = MakeWindow(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, WS_POPUP, kLeft, kTop, kWidth, kHeight);
  ShowAndSettle(hwnd);

  // The first paint covers the window; the band is its top 200 rows, in
  // the DC brush's first colour, white.
  auto paints = Logged(WM_PAINT, hwnd);
  ASSERT_FALSE(paints.empty());
  EXPECT_EQ(paints[0].paint.left, 0);
  EXPECT_EQ(paints[0].paint.top, 0);
  EXPECT_EQ(paints[0].paint.right, kWidth);
  EXPECT_EQ(paints[0].paint.bottom, kHeight);
  std::vector<uint32_t> screen = x_->Capture(kLeft, kTop, kWidth, kHeight);
  ASSERT_EQ(screen.size(), static_cast<size_t>(kWidth * kHeight));
  int whiteRows = 0;
  for (int row = 0; row < kHeight; ++row) {
    bool white = true;
    for (int column = 0; column < kWidth; ++column) white &= screen[row * kWidth + column] == 0xFFFFFF;
    if (!white) break;
    ++whiteRows;
  }
  EXPECT_EQ(whiteRows, 200);

  struct Case {
    const char* name;
    std::vector<RECT> invalid;
    COLORREF color;
    RECT paint;  // the bounding box BeginPaint reports
  };
  const Case cases[] = {
      {"one rectangle shorter than the band", {{10, 100, 110, 150}}, RGB(255, 0, 0), {10, 100, 110, 150}},
      {"two rectangles, a gap between", {{20, 210, 60, 230}, {100, 215, 180, 235}}, RGB(0, 200, 0),
       {20, 210, 180, 235}},
      {"the bottom of the window", {{0, 180, 320, 240}}, RGB(0, 0, 255), {0, 180, 320, 240}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> before = x_->Capture(kLeft, kTop, kWidth, kHeight);
    g_log.clear();
    g_behaviour.bandColor = c.color;
    for (const RECT& rect : c.invalid) InvalidateRect(hwnd, &rect, FALSE);
    ASSERT_TRUE(PumpUntil([&] { return !Logged(WM_PAINT, hwnd).empty(); }));
    GdiFlush();
    const RECT paint = Logged(WM_PAINT, hwnd)[0].paint;
    EXPECT_EQ(paint.left, c.paint.left);
    EXPECT_EQ(paint.top, c.paint.top);
    EXPECT_EQ(paint.right, c.paint.right);
    EXPECT_EQ(paint.bottom, c.paint.bottom);
    std::vector<uint32_t> after = x_->Capture(kLeft, kTop, kWidth, kHeight);
    int wrong = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        bool invalid = false;
        for (const RECT& rect : c.invalid) invalid |= PtInRect(&rect, POINT{x, y}) != FALSE;
        uint32_t expected = invalid ? Rgb(c.color) : before[y * kWidth + x];
        if (after[y * kWidth + x] != expected && wrong++ < 5) {
          ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << after[y * kWidth + x] << ", not "
                        << expected;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(PaintTest, ClassBrushDecidesWhetherTheBackgroundIsErased) {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = RecordingProc;
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  wc.lpszClassName = L"BlackBackgroundClass";
  static ATOM brushClass = RegisterClassExW(&wc);
  ASSERT_NE(brushClass, 0);
  struct Case {
    const char* name;
    const wchar_t* className;
    uint32_t expected;  // what the window shows without painting
  };
  for (const Case& c : {Case{"no brush: what was below stays", kClassName, 0x00FF00},
                        Case{"black brush", L"BlackBackgroundClass", 0x000000}}) {
    SCOPED_TRACE(c.name);
    Window below = x_->MakeWindow(600, 600, 200, 200, 0x00FF00, true);
    HWND hwnd = CreateWindowExW(WS_EX_TOPMOST, c.className, L"", WS_POPUP, 650, 650, 100, 100, nullptr, nullptr,
                                nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    windows_.push_back(hwnd);
    ShowAndSettle(hwnd);
    std::vector<uint32_t> pixels = x_->Capture(650, 650, 100, 100);
    EXPECT_EQ(std::count(pixels.begin(), pixels.end(), c.expected), 100 * 100);
    DestroyWindow(hwnd);
    XDestroyWindow(x_->display(), below);
    XSync(x_->display(), False);
  }
}

TEST_F(MouseTest, CapturedDragReportsClientCoordinatesOutsideTheWindow) {
  struct Case {
    const char* name;
    bool capture;
  };
  for (const Case& c : {Case{"captured", true}, Case{"not captured", false}}) {
    SCOPED_TRACE(c.name);
    g_log.clear();
    g_behaviour.captureOnDown = c.capture;
    HWND hwnd = MakeWindow(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, WS_POPUP, 200, 600, 300, 200);
    ShowAndSettle(hwnd);
    x_->MoveTo(210, 610);
    x_->Button(1, true);
    ASSERT_TRUE(PumpUntil([] { return !Logged(WM_LBUTTONDOWN).empty(); }));
    EXPECT_EQ(GetCapture(), c.capture ? hwnd : nullptr);
    x_->MoveTo(150, 520);
    x_->Button(1, false);
    GdiFlush();
    PumpPending();
    auto down = Logged(WM_LBUTTONDOWN, hwnd);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(GET_X_LPARAM(down[0].lParam), 10);
    EXPECT_EQ(GET_Y_LPARAM(down[0].lParam), 10);
    EXPECT_EQ(down[0].wParam, static_cast<WPARAM>(MK_LBUTTON));
    auto moves = Logged(WM_MOUSEMOVE, hwnd);
    auto ups = Logged(WM_LBUTTONUP, hwnd);
    if (c.capture) {
      ASSERT_FALSE(moves.empty());
      EXPECT_EQ(GET_X_LPARAM(moves.back().lParam), -50);
      EXPECT_EQ(GET_Y_LPARAM(moves.back().lParam), -80);
      EXPECT_EQ(moves.back().wParam, static_cast<WPARAM>(MK_LBUTTON));
      ASSERT_EQ(ups.size(), 1u);
      EXPECT_EQ(GET_X_LPARAM(ups[0].lParam), -50);
      EXPECT_EQ(GET_Y_LPARAM(ups[0].lParam), -80);
      EXPECT_EQ(ups[0].wParam, 0u);
      EXPECT_EQ(Logged(WM_CAPTURECHANGED, hwnd).size(), 1u);
    } else {
      // Without the capture the window hears nothing outside itself.
      for (const Recorded& move : moves) EXPECT_GE(GET_X_LPARAM(move.lParam), 0);
      EXPECT_TRUE(ups.empty());
    }
    EXPECT_EQ(GetCapture(), nullptr);
    DestroyWindow(hwnd);
  }
}

TEST_F(MouseTest, DragMovesTheWindowFromInsideItsProcedure) {
  g_behaviour.drag = true;
  HWND hwnd = MakeWindow(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, WS_POPUP, 200, 600, 300, 200);
  ShowAndSettle(hwnd);
  x_->MoveTo(210, 610);
  x_->Button(1, true);
  ASSERT_TRUE(PumpUntil([&] { return GetCapture() == hwnd; }));
  g_log.clear();
  x_->MoveTo(215, 612);
  ASSERT_TRUE(PumpUntil([&] { return !Logged(WM_WINDOWPOSCHANGED, hwnd).empty(); }));
  const WINDOWPOS pos = Logged(WM_WINDOWPOSCHANGED, hwnd)[0].pos;
  EXPECT_EQ(pos.x, 205);
  EXPECT_EQ(pos.y, 602);
  x_->Button(1, false);
  ASSERT_TRUE(PumpUntil([&] { return GetCapture() == nullptr; }));
  RECT rect;
  ASSERT_TRUE(GetWindowRect(hwnd, &rect));
  EXPECT_EQ(rect.left, 205);
  EXPECT_EQ(rect.top, 602);
}

}  // namespace
