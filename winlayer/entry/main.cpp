// The process entry point of a Windows GUI program: hands over to wWinMain.
#include <windows.h>

#include <signal.h>

#include "modules.h"

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd);

namespace {

// A write past the file-size limit (RLIMIT_FSIZE) fails with EFBIG, which
// WriteFile reports as ERROR_DISK_FULL, like any write that finds no room: a
// Windows program is never ended by a file's size. Set before the program's
// static objects are built, which may already make kernel objects.
__attribute__((constructor(101))) void SetFileSizeSignalAside() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace

int main() {
  return wWinMain(winlayer::MainModule(), nullptr, winlayer::CommandLineArguments(), winlayer::StartupShowCommand());
}
