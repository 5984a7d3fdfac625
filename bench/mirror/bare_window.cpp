// The baseline of the mirror benchmarks: a bare Xlib program that shows one
// window. It prints "mapped" once the server has mapped the window, then
// stays until its standard input closes.
#include <X11/Xlib.h>
#include <stdio.h>
#include <unistd.h>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  XSetWindowAttributes attributes = {};
  attributes.override_redirect = True;
  attributes.background_pixel = WhitePixel(display, DefaultScreen(display));
  Window window = XCreateWindow(display, DefaultRootWindow(display), 300, 300, 640, 480, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapWindow(display, window);
  XSync(display, False);
  printf("mapped\n");
  fflush(stdout);
  char buffer[64];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  XCloseDisplay(display);
  return 0;
}
