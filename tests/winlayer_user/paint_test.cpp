// Painting as the window procedure sees it: the update rectangle that
// BeginPaint reports for what was made invalid.

#include "user_fixture.h"

using namespace testing_support;
using namespace user_testing;

namespace {

using PaintTest = UserTest;

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST_F(PaintTest, UpdateRectangleBoundsWhatWasMadeInvalid) {
  constexpr int kWidth = 320, kHeight = 240;
  g_behaviour.paintBand = true;
  HWND hwnd = MakeWindow(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, WS_POPUP, 100, 100, kWidth, kHeight);
  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);
  PumpPending();
  // The first paint covers the whole window.
  auto paints = Logged(WM_PAINT, hwnd);
  ASSERT_FALSE(paints.empty());
  EXPECT_TRUE(SameRect(paints[0].paint, RECT{0, 0, kWidth, kHeight}));

  struct Case {
    const char* name;
    std::vector<RECT> invalid;
    RECT paint;  // the bounding box BeginPaint reports
  };
  const Case cases[] = {
      {"one rectangle", {{10, 100, 110, 150}}, {10, 100, 110, 150}},
      {"two rectangles, a gap between", {{20, 210, 60, 230}, {100, 215, 180, 235}}, {20, 210, 180, 235}},
      {"the bottom of the window", {{0, 180, 320, 240}}, {0, 180, 320, 240}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_log.clear();
    for (const RECT& rect : c.invalid) InvalidateRect(hwnd, &rect, FALSE);
    ASSERT_TRUE(PumpUntil([&] { return !Logged(WM_PAINT, hwnd).empty(); }));
    const RECT paint = Logged(WM_PAINT, hwnd)[0].paint;
    EXPECT_TRUE(SameRect(paint, c.paint))
        << paint.left << "," << paint.top << "," << paint.right << "," << paint.bottom;
    // Painted once, nothing is left to paint.
    PumpPending();
    EXPECT_EQ(Logged(WM_PAINT, hwnd).size(), 1u);
    EXPECT_FALSE(GetUpdateRect(hwnd, nullptr, FALSE));
  }
}

}  // namespace
