#include "user_fixture.h"

namespace user_testing {

std::vector<Recorded> g_log;
Behaviour g_behaviour;

namespace {

// A window dragged with the left button: the grab point stays under the
// cursor, each step a SetWindowPos from inside the procedure.
struct DragState {
  bool active = false;
  LONG left = 0, top = 0;
  int grabX = 0, grabY = 0;
} g_drag;

void Drag(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_LBUTTONDOWN && message != WM_LBUTTONUP && message != WM_MOUSEMOVE) return;
  int x = GET_X_LPARAM(lParam), y = GET_Y_LPARAM(lParam);
  if (message == WM_LBUTTONDOWN && GetCapture() == nullptr) {
    RECT rect;
    GetWindowRect(hwnd, &rect);
    g_drag = {true, rect.left, rect.top, x, y};
    SetCapture(hwnd);
    return;
  }
  if (!g_drag.active || (message == WM_MOUSEMOVE && !(wParam & MK_LBUTTON))) return;
  g_drag.left += x - g_drag.grabX;
  g_drag.top += y - g_drag.grabY;
  SetWindowPos(hwnd, HWND_TOP, g_drag.left, g_drag.top, 0, 0, SWP_NOSIZE);
  if (message == WM_LBUTTONUP && GetCapture() == hwnd) {
    ReleaseCapture();
    g_drag.active = false;
  }
}

}  // namespace

LRESULT CALLBACK RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  Recorded entry = {};
  entry.hwnd = hwnd;
  entry.message = message;
  entry.wParam = wParam;
  entry.lParam = lParam;
  if (message == WM_WINDOWPOSCHANGED) entry.pos = *reinterpret_cast<WINDOWPOS*>(lParam);
  if (message == WM_NCCREATE || message == WM_CREATE) {
    entry.create = *reinterpret_cast<CREATESTRUCTW*>(lParam);
    if (!IS_INTRESOURCE(entry.create.lpszClass)) entry.createClass = entry.create.lpszClass;
  }
  if (message == WM_STYLECHANGING || message == WM_STYLECHANGED) {
    auto* styles = reinterpret_cast<STYLESTRUCT*>(lParam);
    entry.styles = *styles;
    if (message == WM_STYLECHANGING) styles->styleNew &= ~g_behaviour.refusedStyles;
  }
  if (message == WM_PAINT && g_behaviour.paintBand) {
    PAINTSTRUCT paint;
    HDC hdc = BeginPaint(hwnd, &paint);
    entry.paint = paint.rcPaint;
    if (g_behaviour.bandColor) SetDCBrushColor(hdc, *g_behaviour.bandColor);
    RECT band = paint.rcPaint;
    band.bottom = band.top + 200;
    FillRect(hdc, &band, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
    EndPaint(hwnd, &paint);
  }
  if (g_behaviour.drag) Drag(hwnd, message, wParam, lParam);
  if (g_behaviour.captureOnDown && message == WM_LBUTTONDOWN) SetCapture(hwnd);
  if (g_behaviour.captureOnDown && message == WM_LBUTTONUP) ReleaseCapture();
  entry.capture = GetCapture();
  g_log.push_back(entry);
  if (message == WM_CREATE && g_behaviour.createResult != 0) return g_behaviour.createResult;
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

std::vector<Recorded> Logged(UINT message, HWND hwnd) {
  std::vector<Recorded> found;
  for (const Recorded& entry : g_log) {
    if (entry.message == message && (!hwnd || entry.hwnd == hwnd)) found.push_back(entry);
  }
  return found;
}

void UserTest::SetUp() {
  static bool registered = [] {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = RecordingProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kClassName;
    return RegisterClassExW(&wc) != 0;
  }();
  ASSERT_TRUE(registered);
  g_log.clear();
  g_behaviour = {};
  g_drag = {};
}

void UserTest::TearDown() {
  for (HWND hwnd : windows_) {
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
  }
  ReleaseCapture();
  PumpPending();
  // Nothing of one test may reach the next: timers and quit included.
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
  }
  g_log.clear();
  g_behaviour = {};
}

HWND UserTest::MakeWindow(DWORD exStyle, DWORD style, int x, int y, int width, int height, const wchar_t* title) {
  HWND hwnd = CreateWindowExW(exStyle, kClassName, title, style, x, y, width, height, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  EXPECT_NE(hwnd, nullptr) << "CreateWindowExW failed: " << GetLastError();
  if (hwnd) windows_.push_back(hwnd);
  return hwnd;
}

std::wstring UserTest::PeerPath() { return testing_support::Widen(testing_support::ProgramPath("winlayer_user_peer")); }

DWORD UserTest::RunPeer(std::vector<std::wstring> arguments) {
  arguments.insert(arguments.begin(), PeerPath());
  testing_support::Process peer(arguments);
  EXPECT_TRUE(peer.started());
  // The peer's calls on this thread's windows may send them messages (a
  // style change does), which only a thread that reads its queue answers.
  PumpUntil([&] { return WaitForSingleObject(peer.handle(), 0) == WAIT_OBJECT_0; }, std::chrono::milliseconds(10000));
  return peer.Wait(0);
}

std::wstring UserTest::HandleText(HWND hwnd) { return std::to_wstring(reinterpret_cast<uintptr_t>(hwnd)); }

void PumpPending() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    PumpPending();
    if (condition()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The condition may come true without a message (another thread's
    // call that this thread answered has returned): look again soon.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<int64_t>(left.count(), 10)), QS_ALLINPUT);
  }
}

std::vector<UINT> TakeMessagesInOrder(HWND hwnd, UINT_PTR timer) {
  std::vector<UINT> order;
  MSG message;
  while (order.size() < 10 && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    order.push_back(message.message);
    if (message.message == WM_PAINT) ValidateRect(hwnd, nullptr);
    if (message.message == WM_TIMER) KillTimer(hwnd, timer);
  }
  return order;
}

void ExpectLastChangeTo(HWND hwnd, int x, int y, int width, int height) {
  std::vector<Recorded> changes = Logged(WM_WINDOWPOSCHANGED, hwnd);
  ASSERT_FALSE(changes.empty());
  const WINDOWPOS& pos = changes.back().pos;
  EXPECT_EQ(pos.x, x);
  EXPECT_EQ(pos.y, y);
  EXPECT_EQ(pos.cx, width);
  EXPECT_EQ(pos.cy, height);
  ASSERT_FALSE(Logged(WM_MOVE, hwnd).empty());
  EXPECT_EQ(Logged(WM_MOVE, hwnd).back().lParam, MAKELPARAM(x, y));
  ASSERT_FALSE(Logged(WM_SIZE, hwnd).empty());
  EXPECT_EQ(Logged(WM_SIZE, hwnd).back().lParam, MAKELPARAM(width, height));
}

}  // namespace user_testing
