// What the window tests share: a window procedure that records every
// message, a few behaviours it can be asked for, and a fixture that makes
// and cleans up windows.
#pragma once

#include <windows.h>
#include <windowsx.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace user_testing {

struct Recorded {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  WINDOWPOS pos;        // WM_WINDOWPOSCHANGED
  RECT paint;           // WM_PAINT: rcPaint
  CREATESTRUCTW create; // WM_NCCREATE, WM_CREATE; its strings only live as long as the message
  std::wstring createClass;  // WM_NCCREATE, WM_CREATE: the class name it held, when not an atom
  HWND capture;         // GetCapture() after the message was handled
  STYLESTRUCT styles;   // WM_STYLECHANGING (as proposed), WM_STYLECHANGED
};

// What the recording procedure does besides recording.
struct Behaviour {
  bool paintBand = false;                 // WM_PAINT: a 200-pixel band from the top of rcPaint
  std::optional<COLORREF> bandColor;      // SetDCBrushColor before filling
  bool captureOnDown = false;             // WM_LBUTTONDOWN: SetCapture; WM_LBUTTONUP: ReleaseCapture
  LRESULT createResult = 0;               // returned for WM_CREATE
  bool drag = false;                      // follow the mouse with the left button, as a drag does
  DWORD refusedStyles = 0;                // WM_STYLECHANGING: takes these bits out of the new styles
};

extern std::vector<Recorded> g_log;
extern Behaviour g_behaviour;

inline constexpr const wchar_t* kClassName = L"UserTestClass";

LRESULT CALLBACK RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Messages of one kind in the log, in order.
std::vector<Recorded> Logged(UINT message, HWND hwnd = nullptr);

class UserTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  HWND MakeWindow(DWORD exStyle, DWORD style, int x, int y, int width, int height,
                  const wchar_t* title = L"test window");
  static std::wstring PeerPath();
  // Runs the peer to its end, serving this thread's queue meanwhile; its
  // exit code.
  static DWORD RunPeer(std::vector<std::wstring> arguments);
  static std::wstring HandleText(HWND hwnd);

  testing_support::PrivateNamespace objects_;
  std::vector<HWND> windows_;
};

// Polls the calling thread's queue, dispatching what comes, until the
// condition holds or the time runs out; waits in MsgWaitForMultipleObjects,
// and looks at the condition at least every 10 ms.
bool PumpUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Dispatches everything that waits in the queue now.
void PumpPending();

// Removes up to ten messages from the queue and returns their numbers in the
// order they came. A WM_PAINT validates the window, and a WM_TIMER of timer
// `timer` kills it, so that neither comes again.
std::vector<UINT> TakeMessagesInOrder(HWND hwnd, UINT_PTR timer);

// The last WM_WINDOWPOSCHANGED of the window carries the given place and
// size, and the default handling turned it into WM_MOVE and WM_SIZE.
void ExpectLastChangeTo(HWND hwnd, int x, int y, int width, int height);

}  // namespace user_testing
