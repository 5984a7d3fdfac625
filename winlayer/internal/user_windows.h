// This process's windows, classes and per-thread message queues.
#pragma once

#include <windows.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "user_display.h"

namespace winlayer::user {

struct ClassRecord {
  std::wstring name;
  ATOM atom = 0;
  UINT style = 0;
  WNDPROC proc = nullptr;
  int wndExtra = 0;
  HINSTANCE instance = nullptr;
  HCURSOR cursor = nullptr;
  HBRUSH background = nullptr;
};

class ThreadQueue;

// A window of this process. Everything another process may read or change
// lives in properties on the X window; this record keeps what only this
// process knows. Mutable fields are guarded by the user lock.
struct WindowRecord {
  WindowRecord() = default;
  WindowRecord(const WindowRecord&) = delete;
  WindowRecord& operator=(const WindowRecord&) = delete;
  // A record still registered when the process ends goes with the registry:
  // its update region goes with it.
  ~WindowRecord() {
    if (update) XDestroyRegion(update);
  }

  HWND hwnd = nullptr;
  Window xid = 0;
  std::shared_ptr<ClassRecord> windowClass;
  WNDPROC proc = nullptr;
  DWORD threadId = 0;
  std::shared_ptr<ThreadQueue> queue;
  HINSTANCE instance = nullptr;
  LONG_PTR id = 0;
  LONG_PTR userData = 0;
  std::vector<BYTE> extra;
  Region update = nullptr;   // the update region, client coordinates
  bool eraseNeeded = false;  // a part of the update region wants WM_ERASEBKGND
  Geometry reported;         // the geometry the window procedure last heard of
  unsigned long reportedSerial = 0;  // the request serial of the reading behind `reported`
  bool geometryCheck = false;  // a ConfigureNotify from elsewhere awaits comparison
  DWORD toldExStyle = 0;       // the extended style the window procedure last heard of
  bool exStyleCheck = false;   // a change of the extended style from elsewhere awaits comparison
  unsigned int cursorShape = 0;  // the class cursor's X font glyph, until it is defined
  bool cursorPending = false;    // the class cursor is not defined on the X window yet
  bool destroying = false;
  bool vanished = false;       // another client destroyed the X window: WM_DESTROY is due
  bool sessionEnding = false;  // WM_QUERYENDSESSION and WM_ENDSESSION are due
};

// Registry of this process's windows (call under XLock or with the user
// lock held; the records themselves may be used after release).
std::shared_ptr<WindowRecord> FindOwnWindow(HWND hwnd);
std::vector<std::shared_ptr<WindowRecord>> OwnWindows();
void AddOwnWindow(const std::shared_ptr<WindowRecord>& record);
void RemoveOwnWindow(HWND hwnd);

inline HWND ToHwnd(Window window) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(window)); }
inline Window ToXid(HWND hwnd) { return static_cast<Window>(reinterpret_cast<uintptr_t>(hwnd)); }

// A message sent from another thread, answered by the receiving thread.
struct SentMessage {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  LRESULT result = 0;
  std::atomic<bool> done{false};
  std::shared_ptr<ThreadQueue> sender;
};

struct TimerEntry {
  HWND hwnd;
  UINT_PTR id;
  UINT period;
  int64_t dueUs;  // CLOCK_MONOTONIC, microseconds
  TIMERPROC proc;
};

// The message queue of one thread. Its fields are guarded by `mutex`; other
// threads post into it and ring `wakeFd` (an eventfd) to end its poll.
class ThreadQueue {
 public:
  ThreadQueue();
  ~ThreadQueue();
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;

  // Ends the owner's poll.
  void Wake();
  // Consumes the wake-ups that ended a poll.
  void Drain();

  DWORD threadId = 0;
  int wakeFd = -1;
  std::mutex mutex;
  std::deque<MSG> posted;
  std::deque<MSG> input;
  std::deque<std::shared_ptr<SentMessage>> sent;
  bool quitPending = false;
  int quitCode = 0;
  bool alive = true;
  std::vector<TimerEntry> timers;
};

// The calling thread's queue, made on first use.
std::shared_ptr<ThreadQueue> CurrentQueue();

// Puts a message into a queue and wakes its thread.
void PostToQueue(ThreadQueue& queue, const MSG& message);
// Posts a message that another process sent to a window of this one
// (a ClientMessage that any client of the display may have made up).
void PostFromAnotherProcess(const WindowRecord& record, UINT message, WPARAM wParam, LPARAM lParam);
// Puts mouse input into a queue; consecutive moves to one window merge.
void PostInput(ThreadQueue& queue, const MSG& message);

// Calls a window's procedure directly (caller is the owning thread).
LRESULT CallProcedure(const std::shared_ptr<WindowRecord>& record, UINT message, WPARAM wParam, LPARAM lParam);

// Sends a message to a window of this process: a direct call on the owning
// thread, a blocking cross-thread send otherwise.
LRESULT SendToOwnWindow(const std::shared_ptr<WindowRecord>& record, UINT message, WPARAM wParam, LPARAM lParam);

// Drops a destroyed window's timers and queued messages.
void ForgetWindowMessages(const std::shared_ptr<WindowRecord>& record);

// Monotonic clock in microseconds, and the cursor position last seen.
int64_t MonotonicUs();
void NoteCursor(int x, int y);
POINT LastCursor();

// ---- The topmost band (keeper.cpp, stacking.cpp) ----
// Takes this process into the band on its first window: it claims the
// keeper's selection, or without XFixes keeps its own windows.
void JoinBand(Display* display);
// Takes the events of the keeper's election (its selection and its
// window's timestamps); true when the event was one of them.
bool NoteKeeperEvent(const XEvent& event);
// Whether this process keeps every topmost window of the screen.
bool KeepsTheBand();

// Watches the root's structure events and reads its children once, to
// start the picture of the stacking order that these events keep current;
// StopStackModel lets both go.
void StartStackModel(Display* display);
void StopStackModel(Display* display);
// Take one root structure event or PropertyNotify into the picture; a
// window that is not topmost may now stand above a topmost one, or a
// window may have left or joined the band, and a restack becomes due.
void NoteRootEvent(const XEvent& event);
void NoteExStyleChange(const XPropertyEvent& event);
// Asks for a look at the whole band (a new keeper takes over).
void RestackSoon();
// When a restack that is due may run (CLOCK_MONOTONIC microseconds, 0 at
// once), -1 when none is due.
int64_t RestackDueUs();
// Brings the topmost windows above every window that is not topmost, when
// one has come above them, if a restack is due and its time has come
// (`RestackDueUs`); true when it ran.
bool RestackIfDue();
// The lowest mapped window of the topmost band other than `except`, None
// when the band is empty.
Window LowestTopmostWindow(Window except);

// ---- Window management (window.cpp) ----
// A window's style and extended style, fresh from its properties; false
// when it is no window of this layer.
bool ReadStyles(Window xid, DWORD* style, DWORD* exStyle);
// The record of a window of this process, under the lock.
std::shared_ptr<WindowRecord> OwnRecord(HWND hwnd);
// Writes a style whose WS_VISIBLE differs from the window's and maps or
// unmaps the window as it says; a window of this process that is shown gets
// its class cursor and a whole update region.
void ApplyVisibleStyle(Display* display, const std::shared_ptr<WindowRecord>& record, Window xid, DWORD newStyle);
// Compares the extended style with what the procedure last heard and
// delivers WM_STYLECHANGED when another process changed it (owner thread).
void CheckExStyle(const std::shared_ptr<WindowRecord>& record);
// Defines the class cursor on the X window if that has not happened yet.
void DefinePendingCursor(WindowRecord& record);
// Notes that the server destroyed a window of this process behind its
// back (another client did), under the user lock on any thread; its own
// thread then destroys it (DestroyVanished).
void WindowVanished(const std::shared_ptr<WindowRecord>& record);
// Destroys a window whose X window has gone, as DestroyWindow does: its
// procedure hears WM_DESTROY and WM_NCDESTROY (owner thread).
void DestroyVanished(const std::shared_ptr<WindowRecord>& record);

// ---- Placement (placement.cpp) ----
// X carries a position as INT16 and a size as CARD16 (X protocol,
// CreateWindow and ConfigureWindow), and a window has at least one pixel
// each way. A value beyond is clamped, never let wrap: the window lands as
// near the asked place as X allows, and reports where it really is.
int XPosition(int value);
int XSize(int value);
// Reads where the window is. For a window of this process the reading
// becomes what its procedure is told; `before` receives what it was told
// last.
bool ReadPosition(Window xid, const std::shared_ptr<WindowRecord>& record, Geometry* now, Geometry* before);
// Tells the window procedure where the window now is, if that differs from
// what it heard last or `force` (a change of Z order or visibility) is set:
// a call that leaves the window where it stood tells it nothing, also when
// X cut the asked place to the one the window already had.
void ReportPosition(const std::shared_ptr<WindowRecord>& record, HWND insertAfter, UINT flags,
                    const Geometry& before, const Geometry& now, bool force);
// Compares the window's geometry with what its procedure last heard and
// delivers WM_WINDOWPOSCHANGED when it moved (owner thread).
void CheckGeometry(const std::shared_ptr<WindowRecord>& record);

// ---- Monitors (monitors.cpp) ----
// The primary monitor's rectangle in screen coordinates; false without a
// display.
bool PrimaryMonitorRect(RECT* rect);

// ---- Painting (paint.cpp) ----
// Adds a rectangle (client coordinates) to a window's update region.
void AddUpdateRect(WindowRecord& record, int x, int y, int width, int height, bool erase);
bool HasUpdate(const WindowRecord& record);
void FreeUpdateRegion(WindowRecord& record);
// The colour of a brush that has one of its own (not DC_BRUSH or NULL_BRUSH).
bool BrushColor(HBRUSH brush, COLORREF* color);

// ---- Mouse (input.cpp) ----
// Turns an X pointer event on one of this process's windows into a message.
void HandlePointerEvent(const std::shared_ptr<WindowRecord>& record, const XEvent& event);
// Drops the capture if this window holds it; `notify` sends it
// WM_CAPTURECHANGED (not under the lock).
void ReleaseCaptureOf(HWND hwnd, bool notify);

}  // namespace winlayer::user
