// The process entry point of a Windows GUI program: hands over to wWinMain.
#include <windows.h>

#include "modules.h"

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd);

int main() {
  return wWinMain(winlayer::MainModule(), nullptr, winlayer::CommandLineArguments(), winlayer::StartupShowCommand());
}
