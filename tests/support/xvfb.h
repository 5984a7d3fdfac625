// A private X server (Xvfb) for tests and benchmarks that need a display.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

// What kind of server to start.
struct XvfbOptions {
  std::string screen = "1280x1024x24";  // screen 0: width x height x depth
  std::vector<std::string> arguments;   // more server arguments, e.g. {"+extension", "RANDR"}
};

// Starts `Xvfb -displayfd FD -screen 0 1280x1024x24 -nolisten tcp -noreset`
// (or with the options given), which picks a free display number and writes
// it to the pipe once it accepts connections. Stopped on destruction.
class XvfbServer {
 public:
  explicit XvfbServer(const XvfbOptions& options = {});
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N" once the server runs; empty when it could not be started, with
  // the reason in error().
  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }
  void Stop();

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

// Starts a server and points DISPLAY at it for this process and the
// processes it starts; the old DISPLAY comes back on destruction.
class ScopedXvfbDisplay {
 public:
  explicit ScopedXvfbDisplay(const XvfbOptions& options = {});
  ~ScopedXvfbDisplay();
  ScopedXvfbDisplay(const ScopedXvfbDisplay&) = delete;
  ScopedXvfbDisplay& operator=(const ScopedXvfbDisplay&) = delete;
  const XvfbServer& server() const { return server_; }

 private:
  XvfbServer server_;
  bool hadDisplay_ = false;
  std::string oldDisplay_;
};

}  // namespace testing_support
