// The fair baseline of the mirror benchmarks: a plain Xlib and POSIX program
// that does the window work the mirror must do, without winlayer:
//   - opens its three named objects as files in an object directory, each
//     under the directory's lock file, probed, share-locked and mapped, with
//     the doorbell FIFO of each event (the shape of winlayer's objects),
//     and tries the log console's socket, which nobody serves;
//   - opens the display without the keyboard extension, makes an
//     override-redirect window with the same event selections, the same
//     properties and an empty input shape, waits for the server once, and
//     maps it;
//   - takes part in the topmost band as the mirror does: an input-only
//     window for the keeper's selection, XFixes selection input on it, and
//     a look at the owner; when there is none it takes the selection with
//     the timestamp of its own property's PropertyNotify, then watches the
//     root's structure events and reads the root's children once;
//   - prints "mapped", then carries out moves read from standard input
//     (two int32 each): XMoveWindow, the geometry read back, the events
//     read, one byte of acknowledgement on standard output.
//
//   bench_raw_mirror OBJECT_DIRECTORY
// The directory holds `.lock`, and `section`, `new-command` and
// `ready-for-command`, each with a `.door` FIFO, held by the benchmark.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace {

// One named-object open as winlayer does it: the namespace lock, the file,
// the liveness probe, the shared lock, the mapping, the doorbell.
void OpenObject(int directory, const char* name) {
  int lock = openat(directory, ".lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  flock(lock, LOCK_EX);
  int fd = openat(directory, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) == 0) {
    fprintf(stderr, "object %s is not held\n", name);
    exit(1);
  }
  flock(fd, LOCK_SH);
  struct stat st;
  fstat(fd, &st);
  void* header = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (header == MAP_FAILED) exit(1);
  std::string door = std::string(name) + ".door";
  openat(directory, door.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  close(lock);
}

// The log console's mailslot, a datagram socket nobody serves.
void TryLogConsole(const char* directory) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s/log-console", directory);
  connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  close(fd);
}

void Cardinal(Display* display, Window window, Atom property, long value) {
  XChangeProperty(display, window, property, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&value), 1);
}

bool ReadAll(int fd, void* buffer, size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t got = read(fd, bytes, size);
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int directory = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return 1;
  for (const char* name : {"section", "new-command", "ready-for-command"}) OpenObject(directory, name);
  TryLogConsole(argv[1]);

  XInitThreads();
  XkbIgnoreExtension(True);
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  std::string topmost = "_WINLAYER_TOPMOST_S" + std::to_string(DefaultScreen(display));
  const char* names[] = {"_WINLAYER_STYLE", "_WINLAYER_EXSTYLE", "_WINLAYER_LAYERED", "_WINLAYER_THREAD",
                         "_WINLAYER_CLASS", "_WINLAYER_MESSAGE", "_NET_WM_NAME", "_NET_WM_PID",
                         "_NET_WM_WINDOW_OPACITY", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_UTILITY",
                         "_NET_WM_WINDOW_TYPE_NORMAL", "UTF8_STRING", topmost.c_str()};
  Atom atoms[14];
  XInternAtoms(display, const_cast<char**>(names), 14, False, atoms);
  int event, error, major = 0, minor = 0;
  XFixesQueryExtension(display, &event, &error);
  XFixesQueryVersion(display, &major, &minor);

  Window root = DefaultRootWindow(display);
  XSetWindowAttributes attributes = {};
  attributes.override_redirect = True;
  attributes.event_mask = PropertyChangeMask | StructureNotifyMask;
  Window band = XCreateWindow(display, root, -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                              CWOverrideRedirect | CWEventMask, &attributes);
  XFixesSelectSelectionInput(display, band, atoms[13],
                             XFixesSelectionWindowDestroyNotifyMask | XFixesSelectionClientCloseNotifyMask);
  Cardinal(display, band, atoms[7], getpid());

  attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                          StructureNotifyMask | PropertyChangeMask;
  attributes.bit_gravity = NorthWestGravity;
  attributes.background_pixmap = None;
  Window window = XCreateWindow(display, root, 300, 300, 640, 480, 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWEventMask | CWBitGravity | CWBackPixmap, &attributes);
  Cardinal(display, window, atoms[0], 0x80000000L);
  Cardinal(display, window, atoms[1], 0x800A8L);
  Cardinal(display, window, atoms[3], getpid());
  Cardinal(display, window, atoms[7], getpid());
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  XChangeProperty(display, window, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<unsigned char*>(host), static_cast<int>(strlen(host)));
  char className[] = "CorvalightSkyglassWindowClass";
  XChangeProperty(display, window, atoms[4], atoms[12], 8, PropModeReplace,
                  reinterpret_cast<unsigned char*>(className), static_cast<int>(strlen(className)));
  XClassHint hint = {className, className};
  XSetClassHint(display, window, &hint);
  XChangeProperty(display, window, atoms[9], XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&atoms[10]), 1);
  XserverRegion empty = XFixesCreateRegion(display, nullptr, 0);
  XFixesSetWindowShapeRegion(display, window, ShapeInput, 0, 0, empty);
  XFixesDestroyRegion(display, empty);
  XChangeProperty(display, window, atoms[6], atoms[12], 8, PropModeReplace,
                  reinterpret_cast<unsigned char*>(className), static_cast<int>(strlen(className)));
  XChangeProperty(display, window, XA_WM_NAME, atoms[12], 8, PropModeReplace,
                  reinterpret_cast<unsigned char*>(className), static_cast<int>(strlen(className)));
  XSync(display, False);

  // The claim, once the band window's PropertyNotify has brought a time.
  XEvent stamp;
  XIfEvent(display, &stamp, [](Display*, XEvent* e, XPointer w) {
    return e->type == PropertyNotify && e->xproperty.window == *reinterpret_cast<Window*>(w) ? True : False;
  }, reinterpret_cast<XPointer>(&band));
  Window owner = XGetSelectionOwner(display, atoms[13]);
  if (owner == None) {
    XSetSelectionOwner(display, atoms[13], band, stamp.xproperty.time);
    if (XGetSelectionOwner(display, atoms[13]) == band) {
      XSelectInput(display, root, SubstructureNotifyMask);
      Window rootReturn, parent, *children = nullptr;
      unsigned int count = 0;
      XQueryTree(display, root, &rootReturn, &parent, &children, &count);
      if (children) XFree(children);
    }
  }

  long layering[3] = {2, 255, 0};
  XChangeProperty(display, window, atoms[2], XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(layering), 3);
  XMapRaised(display, window);
  XSync(display, False);
  if (write(1, "mapped\n", 7) != 7) return 1;

  int32_t place[2];
  while (ReadAll(0, place, sizeof place)) {
    XMoveWindow(display, window, place[0], place[1]);
    int x, y;
    unsigned int width, height, border, depth;
    Window rootReturn;
    XGetGeometry(display, window, &rootReturn, &x, &y, &width, &height, &border, &depth);
    while (XEventsQueued(display, QueuedAlready) > 0) {
      XEvent next;
      XNextEvent(display, &next);
    }
    if (write(1, "k", 1) != 1) return 1;
  }
  XCloseDisplay(display);
  return 0;
}
