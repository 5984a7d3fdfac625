// The mirror's window procedure, called directly.
#include <windows.h>

#include <set>

#include <gtest/gtest.h>

#include "window/mirror_window.h"

namespace {

// Any process can post WM_DESTROY to the window. However many come, the
// watchdog that takes over from the window's timer runs on one thread
// timer: its ticks stay one a second.
TEST(MirrorWindowTest, RepeatedDestroyMessagesStartOneWatchdog) {
  MSG message;
  PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // this thread's queue
  for (int i = 0; i < 5; ++i) MirrorWindowProc(nullptr, WM_DESTROY, 0, 0);

  // The watchdog ticks once a second; every timer made here would be due
  // within the same few milliseconds.
  std::set<WPARAM> timers;
  DWORD first = 0;
  DWORD start = GetTickCount();
  while (GetTickCount() - start < 5000 && (!first || GetTickCount() - first < 300)) {
    if (PeekMessageW(&message, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) {
      if (!first) first = GetTickCount();
      timers.insert(message.wParam);
      continue;  // left undispatched: a tick would look for the controller
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_TIMER);
  }
  ASSERT_NE(first, 0u) << "the watchdog never ticked";
  EXPECT_EQ(timers.size(), 1u);
}

}  // namespace
