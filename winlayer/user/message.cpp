// Message queues: posting, sending, retrieval in Windows' order, timers, and
// the wait that covers kernel objects, the X connection and the queue in one
// poll().
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <map>

#include "user_windows.h"
#include "wait.h"

namespace winlayer::user {
namespace {

constexpr UINT kTimerMinimumMs = 10;   // USER_TIMER_MINIMUM
constexpr UINT kTimerMaximumMs = 0x7FFFFFFF;  // USER_TIMER_MAXIMUM

// Queues by thread id, for PostThreadMessageW.
std::mutex g_queuesMutex;
std::map<DWORD, std::weak_ptr<ThreadQueue>> g_queues;
std::atomic<UINT_PTR> g_nextThreadTimerId{0x7FFF0000};
std::atomic<int64_t> g_cursor{0};

// Owns the calling thread's queue; a thread that ends takes it along and
// answers the messages still waiting to be sent to it.
struct QueueHolder {
  std::shared_ptr<ThreadQueue> queue;
  ~QueueHolder() {
    if (!queue) return;
    {
      std::lock_guard<std::mutex> lock(g_queuesMutex);
      g_queues.erase(queue->threadId);
    }
    std::deque<std::shared_ptr<SentMessage>> orphans;
    {
      std::lock_guard<std::mutex> lock(queue->mutex);
      queue->alive = false;
      orphans.swap(queue->sent);
    }
    for (auto& sent : orphans) {
      sent->done.store(true);
      sent->sender->Wake();
    }
  }
};
thread_local QueueHolder t_queue;

// Whether a message's window passes a PeekMessage window filter.
bool WindowMatches(HWND filter, HWND hwnd) {
  if (filter == nullptr) return true;
  if (filter == reinterpret_cast<HWND>(-1)) return hwnd == nullptr;
  return hwnd == filter;
}

bool RangeMatches(UINT first, UINT last, UINT message) {
  if (first == 0 && last == 0) return true;
  if (first > last) return message >= first || message <= last;  // Windows' wrapped range
  return message >= first && message <= last;
}

bool IsMouseButton(UINT message) {
  return message >= WM_LBUTTONDOWN && message <= WM_MOUSELAST && message != WM_MOUSEMOVE;
}

// The queue-status bits of what a queue holds now.
DWORD StatusOf(ThreadQueue& queue) {
  DWORD status = 0;
  int64_t now = MonotonicUs();
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    if (!queue.posted.empty() || queue.quitPending) status |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
    if (!queue.sent.empty()) status |= QS_SENDMESSAGE;
    for (const MSG& message : queue.input) {
      status |= message.message == WM_MOUSEMOVE ? QS_MOUSEMOVE : IsMouseButton(message.message) ? QS_MOUSEBUTTON : QS_KEY;
    }
    for (const TimerEntry& timer : queue.timers) {
      if (timer.dueUs <= now) status |= QS_TIMER;
    }
  }
  XLock lock;
  for (const auto& record : OwnWindows()) {
    if (record->threadId != queue.threadId) continue;
    if (HasUpdate(*record)) status |= QS_PAINT;
    if (record->geometryCheck || record->exStyleCheck || record->sessionEnding || record->vanished) {
      status |= QS_SENDMESSAGE;
    }
  }
  return status;
}

// Microseconds until the queue's first timer falls due; -1 without timers.
int64_t UntilNextTimerUs(ThreadQueue& queue, HWND filter) {
  std::lock_guard<std::mutex> lock(queue.mutex);
  int64_t earliest = -1;
  for (const TimerEntry& timer : queue.timers) {
    if (!WindowMatches(filter, timer.hwnd)) continue;
    if (earliest < 0 || timer.dueUs < earliest) earliest = timer.dueUs;
  }
  if (earliest < 0) return -1;
  int64_t remaining = earliest - MonotonicUs();
  return remaining < 0 ? 0 : remaining;
}

// The session of the window's desktop has ended under it: the query, then
// the end itself. The end is forced (ENDSESSION_CRITICAL), so it ends
// whatever the query answers.
void EndSession(const std::shared_ptr<WindowRecord>& record) {
  const LPARAM reason = static_cast<LPARAM>(ENDSESSION_CRITICAL | ENDSESSION_LOGOFF);
  CallProcedure(record, WM_QUERYENDSESSION, 0, reason);
  CallProcedure(record, WM_ENDSESSION, TRUE, reason);
}

// Answers the messages other threads sent to this one, and delivers the
// position and style changes that others made to this thread's windows.
void ProcessIncoming(const std::shared_ptr<ThreadQueue>& queue) {
  for (;;) {
    std::shared_ptr<SentMessage> sent;
    {
      std::lock_guard<std::mutex> lock(queue->mutex);
      if (queue->sent.empty()) break;
      sent = queue->sent.front();
      queue->sent.pop_front();
    }
    std::shared_ptr<WindowRecord> record;
    {
      XLock lock;
      record = FindOwnWindow(sent->hwnd);
    }
    sent->result = record ? CallProcedure(record, sent->message, sent->wParam, sent->lParam) : 0;
    sent->done.store(true);
    sent->sender->Wake();
  }
  std::vector<std::shared_ptr<WindowRecord>> moved;
  std::vector<std::shared_ptr<WindowRecord>> restyled;
  std::vector<std::shared_ptr<WindowRecord>> ending;
  std::vector<std::shared_ptr<WindowRecord>> vanished;
  {
    XLock lock;
    for (const auto& record : OwnWindows()) {
      if (record->threadId != queue->threadId) continue;
      if (record->vanished) {
        // Gone from the server: nothing else about it is worth telling.
        vanished.push_back(record);
        continue;
      }
      if (record->cursorPending) DefinePendingCursor(*record);
      if (record->geometryCheck) {
        record->geometryCheck = false;
        moved.push_back(record);
      }
      if (record->exStyleCheck) {
        record->exStyleCheck = false;
        restyled.push_back(record);
      }
      if (record->sessionEnding) {
        record->sessionEnding = false;
        ending.push_back(record);
      }
    }
  }
  for (const auto& record : vanished) DestroyVanished(record);
  for (const auto& record : moved) CheckGeometry(record);
  for (const auto& record : restyled) CheckExStyle(record);
  for (const auto& record : ending) EndSession(record);
}

// Takes (or, without PM_REMOVE, copies) the next message in Windows' order:
// posted, input, quit, paint, timer. Sent messages are handled before.
bool FindMessage(ThreadQueue& queue, MSG* out, HWND filter, UINT first, UINT last, UINT flags) {
  const bool remove = (flags & PM_REMOVE) != 0;
  const UINT kinds = flags >> 16;  // PM_QS_* restrict the kinds looked at
  auto wants = [kinds](UINT bits) { return kinds == 0 || (kinds & bits) != 0; };
  auto take = [&](std::deque<MSG>& list) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (!WindowMatches(filter, it->hwnd) || !RangeMatches(first, last, it->message)) continue;
      *out = *it;
      if (remove) list.erase(it);
      return true;
    }
    return false;
  };
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    if (wants(QS_POSTMESSAGE) && take(queue.posted)) return true;
    if (wants(QS_INPUT) && take(queue.input)) return true;
    if (wants(QS_POSTMESSAGE) && queue.quitPending && RangeMatches(first, last, WM_QUIT)) {
      *out = {};
      out->message = WM_QUIT;
      out->wParam = static_cast<WPARAM>(queue.quitCode);
      if (remove) queue.quitPending = false;
      return true;
    }
  }
  if (wants(QS_PAINT) && RangeMatches(first, last, WM_PAINT)) {
    XLock lock;
    for (const auto& record : OwnWindows()) {
      if (record->threadId != queue.threadId || !WindowMatches(filter, record->hwnd) || !HasUpdate(*record)) continue;
      *out = {};
      out->hwnd = record->hwnd;
      out->message = WM_PAINT;
      return true;
    }
  }
  if (wants(QS_TIMER) && RangeMatches(first, last, WM_TIMER)) {
    std::lock_guard<std::mutex> lock(queue.mutex);
    int64_t now = MonotonicUs();
    for (TimerEntry& timer : queue.timers) {
      if (timer.dueUs > now || !WindowMatches(filter, timer.hwnd)) continue;
      *out = {};
      out->hwnd = timer.hwnd;
      out->message = WM_TIMER;
      out->wParam = timer.id;
      out->lParam = reinterpret_cast<LPARAM>(timer.proc);
      // One WM_TIMER stands for every period that passed: the next one is a
      // full period after this one is taken.
      if (remove) timer.dueUs = now + static_cast<int64_t>(timer.period) * 1000;
      return true;
    }
  }
  return false;
}

// What ends a wait for the thread's queue: a kind of message in the wake
// mask (MsgWaitForMultipleObjects) or a message that passes the filter
// (GetMessageW).
class QueueWait : public WaitExtra {
 public:
  QueueWait(std::shared_ptr<ThreadQueue> queue, DWORD mask) : queue_(std::move(queue)), mask_(mask) {}
  QueueWait(std::shared_ptr<ThreadQueue> queue, HWND filter, UINT first, UINT last)
      : queue_(std::move(queue)), filtered_(true), filter_(filter), first_(first), last_(last) {}

  bool Ready() override {
    PumpXEvents();
    if (!filtered_) return (StatusOf(*queue_) & mask_) != 0;
    if (StatusOf(*queue_) & QS_SENDMESSAGE) return true;
    MSG message;
    return FindMessage(*queue_, &message, filter_, first_, last_, PM_NOREMOVE);
  }

  void AddPollFds(std::vector<pollfd>& fds) override {
    fds.push_back({queue_->wakeFd, POLLIN, 0});
    AddXConnection(fds);
  }

  int TimeoutMs() override {
    int connection = XConnectionTimeoutMs();
    int timer = TimerTimeoutMs();
    return connection < 0 || (timer >= 0 && timer < connection) ? timer : connection;
  }

  void AfterPoll(const std::vector<pollfd>& fds, size_t first) override {
    if (fds[first].revents & POLLIN) queue_->Drain();
  }

 private:
  // Until the next timer that ends the wait falls due, -1 for none.
  int TimerTimeoutMs() {
    if (!filtered_ && !(mask_ & QS_TIMER)) return -1;
    int64_t us = UntilNextTimerUs(*queue_, filtered_ ? filter_ : nullptr);
    if (us < 0) return -1;
    // Rounded up, so that the poll never ends just before the timer is due.
    int64_t ms = (us + 999) / 1000;
    return static_cast<int>(ms > INT32_MAX ? INT32_MAX : ms);
  }

  std::shared_ptr<ThreadQueue> queue_;
  DWORD mask_ = 0;
  bool filtered_ = false;
  HWND filter_ = nullptr;
  UINT first_ = 0;
  UINT last_ = 0;
};

// The queue of a thread of this process, if it has one.
std::shared_ptr<ThreadQueue> QueueOfThread(DWORD threadId) {
  std::lock_guard<std::mutex> lock(g_queuesMutex);
  auto it = g_queues.find(threadId);
  return it == g_queues.end() ? nullptr : it->second.lock();
}

// A window filter names no window of this thread.
bool BadFilter(HWND filter) {
  if (filter == nullptr || filter == reinterpret_cast<HWND>(-1)) return false;
  XLock lock;
  std::shared_ptr<WindowRecord> record = FindOwnWindow(filter);
  return !record || record->threadId != GetCurrentThreadId();
}

// Whether the reported Windows version is Windows 8 (6.2) or later.
bool Windows8OrLater() {
  OSVERSIONINFOEXW windows8 = {};
  windows8.dwOSVersionInfoSize = sizeof windows8;
  windows8.dwMajorVersion = 6;
  windows8.dwMinorVersion = 2;
  ULONGLONG condition = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
  condition = VerSetConditionMask(condition, VER_MINORVERSION, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&windows8, VER_MAJORVERSION | VER_MINORVERSION, condition) != FALSE;
}

// A wake mask holds only bits the reported Windows version knows: touch and
// pointer input came with Windows 8, and earlier systems refuse a mask that
// holds them with ERROR_INVALID_PARAMETER.
bool KnownWakeMask(DWORD mask) {
  if (mask & ~(QS_ALLINPUT | QS_ALLPOSTMESSAGE)) return false;
  return !(mask & (QS_TOUCH | QS_POINTER)) || Windows8OrLater();
}

void Stamp(MSG* message) {
  message->time = GetTickCount();
  message->pt = LastCursor();
}

// The window messages below WM_USER whose wParam or lParam points at
// memory. They cannot be posted: the receiver would read them after the
// sender's call had returned, or, from another process, at addresses that
// mean nothing (or too much) in its own. The messages of controls, which
// this layer does not have, mean nothing to its windows.
bool CarriesPointer(UINT message) {
  switch (message) {
    case WM_CREATE:
    case WM_SETTEXT:
    case WM_GETTEXT:
    case WM_SETTINGCHANGE:
    case WM_DEVMODECHANGE:
    case WM_GETMINMAXINFO:
    case WM_DRAWITEM:
    case WM_MEASUREITEM:
    case WM_DELETEITEM:
    case WM_COMPAREITEM:
    case WM_WINDOWPOSCHANGING:
    case WM_WINDOWPOSCHANGED:
    case WM_COPYDATA:
    case WM_NOTIFY:
    case WM_HELP:
    case WM_STYLECHANGING:
    case WM_STYLECHANGED:
    case WM_NCCREATE:
    case WM_NCCALCSIZE:
    case WM_GETDLGCODE:
    case WM_NEXTMENU:
    case WM_SIZING:
    case WM_MOVING:
    case WM_MDICREATE:
    case WM_MDIGETACTIVE:
    case WM_ASKCBFORMATNAME:
      return true;
    default:
      return false;
  }
}

}  // namespace

ThreadQueue::ThreadQueue() : threadId(GetCurrentThreadId()), wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ThreadQueue::~ThreadQueue() {
  if (wakeFd >= 0) close(wakeFd);
}

void ThreadQueue::Wake() {
  uint64_t one = 1;
  ssize_t written = write(wakeFd, &one, sizeof one);
  (void)written;  // a full counter still wakes the poll
}

void ThreadQueue::Drain() {
  uint64_t count;
  ssize_t got = read(wakeFd, &count, sizeof count);
  (void)got;
}

std::shared_ptr<ThreadQueue> CurrentQueue() {
  if (!t_queue.queue) {
    t_queue.queue = std::make_shared<ThreadQueue>();
    std::lock_guard<std::mutex> lock(g_queuesMutex);
    g_queues[t_queue.queue->threadId] = t_queue.queue;
  }
  return t_queue.queue;
}

void PostToQueue(ThreadQueue& queue, const MSG& message) {
  MSG stamped = message;
  Stamp(&stamped);
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.posted.push_back(stamped);
  }
  queue.Wake();
}

void PostFromAnotherProcess(const WindowRecord& record, UINT message, WPARAM wParam, LPARAM lParam) {
  // Any client of the display can send one, with any numbers in it: what
  // PostMessageW refuses to send is not taken either. Everything else is
  // numbers only, and handles are looked up where they are used.
  if (CarriesPointer(message)) return;
  MSG posted = {};
  posted.hwnd = record.hwnd;
  posted.message = message;
  posted.wParam = wParam;
  posted.lParam = lParam;
  PostToQueue(*record.queue, posted);
}

void PostInput(ThreadQueue& queue, const MSG& message) {
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    // Windows keeps only the latest of consecutive mouse moves.
    if (message.message == WM_MOUSEMOVE && !queue.input.empty() && queue.input.back().message == WM_MOUSEMOVE &&
        queue.input.back().hwnd == message.hwnd && queue.input.back().wParam == message.wParam) {
      queue.input.back() = message;
    } else {
      queue.input.push_back(message);
    }
  }
  queue.Wake();
}

LRESULT CallProcedure(const std::shared_ptr<WindowRecord>& record, UINT message, WPARAM wParam, LPARAM lParam) {
  WNDPROC proc;
  {
    XLock lock;
    proc = record->proc;
  }
  return proc ? proc(record->hwnd, message, wParam, lParam) : 0;
}

LRESULT SendToOwnWindow(const std::shared_ptr<WindowRecord>& record, UINT message, WPARAM wParam, LPARAM lParam) {
  if (record->threadId == GetCurrentThreadId()) return CallProcedure(record, message, wParam, lParam);
  // Another thread of this process: it answers from its queue while this one
  // waits, answering in turn what is sent to it meanwhile.
  std::shared_ptr<ThreadQueue> self = CurrentQueue();
  auto sent = std::make_shared<SentMessage>();
  sent->hwnd = record->hwnd;
  sent->message = message;
  sent->wParam = wParam;
  sent->lParam = lParam;
  sent->sender = self;
  {
    std::lock_guard<std::mutex> lock(record->queue->mutex);
    if (!record->queue->alive) return 0;
    record->queue->sent.push_back(sent);
  }
  record->queue->Wake();
  while (!sent->done.load()) {
    ProcessIncoming(self);
    if (sent->done.load()) break;
    pollfd entry = {self->wakeFd, POLLIN, 0};
    poll(&entry, 1, -1);
    self->Drain();
  }
  return sent->result;
}

void ForgetWindowMessages(const std::shared_ptr<WindowRecord>& record) {
  ThreadQueue& queue = *record->queue;
  std::lock_guard<std::mutex> lock(queue.mutex);
  std::erase_if(queue.timers, [&](const TimerEntry& timer) { return timer.hwnd == record->hwnd; });
  std::erase_if(queue.posted, [&](const MSG& message) { return message.hwnd == record->hwnd; });
  std::erase_if(queue.input, [&](const MSG& message) { return message.hwnd == record->hwnd; });
}

int64_t MonotonicUs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void NoteCursor(int x, int y) {
  g_cursor.store((static_cast<int64_t>(x) << 32) | static_cast<uint32_t>(y), std::memory_order_relaxed);
}

POINT LastCursor() {
  int64_t packed = g_cursor.load(std::memory_order_relaxed);
  return POINT{static_cast<LONG>(packed >> 32), static_cast<LONG>(static_cast<int32_t>(packed & 0xFFFFFFFF))};
}

}  // namespace winlayer::user

using namespace winlayer;
using namespace winlayer::user;

extern "C" {

BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (BadFilter(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  std::shared_ptr<ThreadQueue> queue = CurrentQueue();
  PumpXEvents();
  ProcessIncoming(queue);
  return FindMessage(*queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, wRemoveMsg) ? TRUE : FALSE;
}

BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (BadFilter(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  std::shared_ptr<ThreadQueue> queue = CurrentQueue();
  QueueWait wait(queue, hWnd, wMsgFilterMin, wMsgFilterMax);
  for (;;) {
    PumpXEvents();
    ProcessIncoming(queue);
    if (FindMessage(*queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, PM_REMOVE)) {
      return lpMsg->message == WM_QUIT ? FALSE : TRUE;
    }
    if (WaitForObjects(0, nullptr, FALSE, INFINITE, &wait) == WAIT_FAILED) return -1;
  }
}

BOOL WINAPI TranslateMessage(const MSG*) {
  // No keyboard here: nothing to translate into characters.
  return FALSE;
}

LRESULT WINAPI DispatchMessageW(const MSG* lpMsg) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (lpMsg->message == WM_TIMER && lpMsg->lParam != 0) {
    // Only a timer procedure this thread registered is called.
    auto proc = reinterpret_cast<TIMERPROC>(lpMsg->lParam);
    std::shared_ptr<ThreadQueue> queue = CurrentQueue();
    bool known = false;
    {
      std::lock_guard<std::mutex> lock(queue->mutex);
      for (const TimerEntry& timer : queue->timers) known |= timer.proc == proc;
    }
    if (!known) return 0;
    proc(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, GetTickCount());
    return 0;
  }
  if (lpMsg->hwnd == nullptr) return 0;
  std::shared_ptr<WindowRecord> record;
  {
    XLock lock;
    record = FindOwnWindow(lpMsg->hwnd);
  }
  if (!record) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (record->threadId != GetCurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  return CallProcedure(record, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (CarriesPointer(Msg)) {
    SetLastError(ERROR_MESSAGE_SYNC_ONLY);
    return FALSE;
  }
  MSG message = {};
  message.hwnd = hWnd;
  message.message = Msg;
  message.wParam = wParam;
  message.lParam = lParam;
  if (hWnd == nullptr) {
    PostToQueue(*CurrentQueue(), message);
    return TRUE;
  }
  if (hWnd == HWND_BROADCAST) {
    // Reaches the windows of this process.
    std::vector<std::shared_ptr<WindowRecord>> windows;
    {
      XLock lock;
      windows = OwnWindows();
    }
    for (const auto& record : windows) {
      message.hwnd = record->hwnd;
      PostToQueue(*record->queue, message);
    }
    return TRUE;
  }
  std::shared_ptr<WindowRecord> record;
  {
    XLock lock;
    record = FindOwnWindow(hWnd);
  }
  if (record) {
    PostToQueue(*record->queue, message);
    return TRUE;
  }
  // A window of another process: the message travels as a ClientMessage
  // that the X server hands to the client that created the window (X
  // protocol, SendEvent with an empty event mask).
  Window xid = ToXid(hWnd);
  if (!IsLayerWindow(xid) || xid == RootXWindow()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  Display* display = CurrentDisplay();
  XLock lock;
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = xid;
  event.xclient.message_type = GetAtoms().message;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(Msg);
  event.xclient.data.l[1] = static_cast<long>(static_cast<uint64_t>(wParam) & 0xFFFFFFFF);
  event.xclient.data.l[2] = static_cast<long>(static_cast<uint64_t>(wParam) >> 32);
  event.xclient.data.l[3] = static_cast<long>(static_cast<uint64_t>(lParam) & 0xFFFFFFFF);
  event.xclient.data.l[4] = static_cast<long>(static_cast<uint64_t>(lParam) >> 32);
  ErrorTrap trap(display);
  XSendEvent(display, xid, False, NoEventMask, &event);
  if (trap.Failed(true)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<ThreadQueue> queue =
      idThread == GetCurrentThreadId() ? CurrentQueue() : QueueOfThread(idThread);
  if (!queue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  MSG message = {};
  message.message = Msg;
  message.wParam = wParam;
  message.lParam = lParam;
  PostToQueue(*queue, message);
  return TRUE;
}

LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<WindowRecord> record;
  {
    XLock lock;
    record = FindOwnWindow(hWnd);
  }
  if (record) return SendToOwnWindow(record, Msg, wParam, lParam);
  // Pointers in a sent message mean nothing in another process.
  SetLastError(IsLayerWindow(ToXid(hWnd)) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
  return 0;
}

void WINAPI PostQuitMessage(int nExitCode) {
  std::shared_ptr<ThreadQueue> queue = CurrentQueue();
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->quitPending = true;
    queue->quitCode = nExitCode;
  }
  queue->Wake();
}

DWORD WINAPI GetQueueStatus(UINT flags) {
  PumpXEvents();
  DWORD status = StatusOf(*CurrentQueue()) & flags;
  return (status << 16) | status;
}

DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds,
                                         DWORD dwWakeMask, DWORD dwFlags) {
  if (!KnownWakeMask(dwWakeMask)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Input waiting now ends the wait, whether or not it was seen before: the
  // caller empties its queue before it waits again.
  QueueWait wait(CurrentQueue(), dwWakeMask);
  return WaitForObjects(nCount, pHandles, (dwFlags & MWMO_WAITALL) ? TRUE : FALSE, dwMilliseconds, &wait);
}

DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                       DWORD dwWakeMask) {
  return MsgWaitForMultipleObjectsEx(nCount, pHandles, dwMilliseconds, dwWakeMask,
                                     fWaitAll ? MWMO_WAITALL : 0);
}

UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
  std::shared_ptr<ThreadQueue> queue;
  if (hWnd) {
    XLock lock;
    std::shared_ptr<WindowRecord> record = FindOwnWindow(hWnd);
    if (!record) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    queue = record->queue;
  } else {
    queue = CurrentQueue();
  }
  UINT period = uElapse < kTimerMinimumMs ? kTimerMinimumMs : uElapse > kTimerMaximumMs ? kTimerMaximumMs : uElapse;
  int64_t due = MonotonicUs() + static_cast<int64_t>(period) * 1000;
  UINT_PTR result;
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    TimerEntry* existing = nullptr;
    for (TimerEntry& timer : queue->timers) {
      if (timer.hwnd == hWnd && timer.id == nIDEvent) existing = &timer;
    }
    if (existing) {
      // The same window and id: the timer is replaced and starts again.
      existing->period = period;
      existing->dueUs = due;
      existing->proc = lpTimerFunc;
      result = nIDEvent;
    } else {
      UINT_PTR id = nIDEvent;
      if (!hWnd) {
        // A thread timer of an unknown id gets a new id of its own.
        id = g_nextThreadTimerId.fetch_add(1);
      }
      queue->timers.push_back({hWnd, id, period, due, lpTimerFunc});
      result = id;
    }
  }
  queue->Wake();
  // A window timer is known by the caller's id; zero is a valid id but
  // would read as failure.
  return result == 0 ? 1 : result;
}

BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
  std::shared_ptr<ThreadQueue> queue;
  if (hWnd) {
    XLock lock;
    std::shared_ptr<WindowRecord> record = FindOwnWindow(hWnd);
    if (!record) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    queue = record->queue;
  } else {
    queue = CurrentQueue();
  }
  std::lock_guard<std::mutex> lock(queue->mutex);
  size_t removed = std::erase_if(queue->timers, [&](const TimerEntry& timer) {
    return timer.hwnd == hWnd && timer.id == uIDEvent;
  });
  if (removed == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
