// Who keeps the topmost band of a screen: one process, the owner of the
// selection _WINLAYER_TOPMOST_S<screen>, watches the root and restacks
// every topmost window of the layer, of whatever process; the others watch
// nothing, so that one window's move wakes no other process. Every process
// with windows hears through XFixes when the keeper's window or connection
// goes, and the first to claim the selection then keeps the band. Without
// XFixes there is no keeper: each process watches the root and keeps its
// own windows above the others.
#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <unistd.h>

#include "user_windows.h"

namespace winlayer::user {
namespace {

enum class Role : uint8_t {
  Outside,   // no window yet
  Claiming,  // a timestamp is asked for; the claim follows its PropertyNotify
  Waiting,   // another process keeps the band
  Keeper,
  Alone,     // no XFixes: this process keeps its own windows
};

// Guarded by the user lock.
Role g_role = Role::Outside;
Window g_window = None;  // owns the selection while this process keeps the band

// Asks the server for its time: a property change of the window comes back
// as a PropertyNotify that carries it (ICCCM 2.1, a zero-length append).
void AskForTimestamp(Display* display) {
  XChangeProperty(display, g_window, GetAtoms().netWmPid, XA_CARDINAL, 32, PropModeAppend, nullptr, 0);
  g_role = Role::Claiming;
}

// Takes the selection unless another process holds it: the owner is read
// first, so that a keeper's end brings one claim, not one from every
// process. The claim carries a server timestamp, never CurrentTime, and
// whether it took is read back (ICCCM 2.1).
void Claim(Display* display, Time time) {
  Atom selection = GetAtoms().topmostSelection;
  Window owner = None;
  if (QuerySelectionOwner(selection, &owner) && owner == None) {
    XSetSelectionOwner(display, selection, g_window, time);
    if (!QuerySelectionOwner(selection, &owner)) owner = None;
  }
  if (owner == None) {
    // The server held the answer back, or a later claim of another process
    // came first and has gone already: the claim is made again with the
    // next timestamp, which comes once the server answers.
    AskForTimestamp(display);
    return;
  }
  if (owner != g_window) {
    g_role = Role::Waiting;
    return;
  }
  g_role = Role::Keeper;
  StartStackModel(display);
  // The band as the last keeper left it, or as nobody kept it.
  RestackSoon();
}

// Refuses a request to convert the selection: it carries no data (ICCCM
// 2.2, a SelectionNotify with property None).
void Refuse(Display* display, const XSelectionRequestEvent& request) {
  XEvent reply = {};
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.property = None;
  reply.xselection.time = request.time;
  ErrorTrap trap(display);
  XSendEvent(display, request.requestor, False, NoEventMask, &reply);
  trap.Failed(false);
}

}  // namespace

void JoinBand(Display* display) {
  XLock lock;
  if (g_role != Role::Outside) return;
  int fixesEvents = FixesEventBase();
  if (fixesEvents < 0) {
    g_role = Role::Alone;
    StartStackModel(display);
    return;
  }
  XSetWindowAttributes attributes = {};
  attributes.override_redirect = True;
  // Its timestamps, and its end: another client may destroy it.
  attributes.event_mask = PropertyChangeMask | StructureNotifyMask;
  g_window = XCreateWindow(display, RootXWindow(), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                           CWOverrideRedirect | CWEventMask, &attributes);
  // Asked for before the owner is first read, so that no end is missed.
  XFixesSelectSelectionInput(display, g_window, GetAtoms().topmostSelection,
                             XFixesSelectionWindowDestroyNotifyMask | XFixesSelectionClientCloseNotifyMask);
  // The process id names the keeper for other clients, and its
  // PropertyNotify brings the first timestamp.
  long pid = getpid();
  XChangeProperty(display, g_window, GetAtoms().netWmPid, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  g_role = Role::Claiming;
}

bool NoteKeeperEvent(const XEvent& event) {
  if (g_window == None) return false;
  Display* display = CurrentDisplay();
  Atom selection = GetAtoms().topmostSelection;
  switch (event.type) {
    case PropertyNotify:
      if (event.xproperty.window != g_window) return false;
      if (g_role == Role::Claiming) Claim(display, event.xproperty.time);
      return true;
    case SelectionClear:
      // Another client took the selection: it keeps the band now.
      if (event.xselectionclear.window != g_window || event.xselectionclear.selection != selection) return false;
      if (g_role == Role::Keeper) {
        StopStackModel(display);
        g_role = Role::Waiting;
      }
      return true;
    case SelectionRequest:
      if (event.xselectionrequest.owner != g_window) return false;
      Refuse(display, event.xselectionrequest);
      return true;
    case DestroyNotify:
      // Another client destroyed the window, and the selection went with
      // it: the process takes part again with a new one.
      if (event.xdestroywindow.window != g_window) return false;
      if (g_role == Role::Keeper) StopStackModel(display);
      g_window = None;
      g_role = Role::Outside;
      JoinBand(display);
      return true;
    default:
      break;
  }
  if (event.type != FixesEventBase() + XFixesSelectionNotify) return false;
  const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
  if (notify.window != g_window) return false;
  // The keeper's window or connection has gone.
  if (notify.selection == selection && g_role == Role::Waiting &&
      (notify.subtype == XFixesSelectionWindowDestroyNotify || notify.subtype == XFixesSelectionClientCloseNotify)) {
    AskForTimestamp(display);
  }
  return true;
}

bool KeepsTheBand() { return g_role == Role::Keeper; }

}  // namespace winlayer::user
