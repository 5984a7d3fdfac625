// Runs the mirror's start-up and channel attach in a process of its own and
// reports the outcome on standard output, one "key=value" per line:
// channel_probe LOGPATH ID [hold]. With "hold" it waits for its standard
// input to close before it ends.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "channel/channel_attach.h"
#include "channel/object_names.h"
#include "channel/shared_section.h"
#include "host/start_up.h"
#include "log/debug_print.h"
#include "text.h"
#include "window/window_title.h"

int main(int argc, char** argv) {
  if (argc < 3) return 1;
  std::wstring path = Utf8ToWide(argv[1]);
  g_instanceId = atoi(argv[2]);
  g_debugPrint.Init(L"Corvalight", path.c_str(), FormatTemp(L"Skyglaze_%d", g_instanceId), 0);
  AttachChannel();

  printf("title=%s\n", WideToUtf8(g_windowTitle).c_str());
  printf("section=%s\n", WideToUtf8(g_sharedSection.name()).c_str());
  printf("block=%s\n", g_controlBlock ? "yes" : "no");
  if (g_controlBlock) {
    printf("rect=%d,%d,%d,%d\n", ReadField(g_controlBlock, &MirrorControlBlock::x),
           ReadField(g_controlBlock, &MirrorControlBlock::y), ReadField(g_controlBlock, &MirrorControlBlock::width),
           ReadField(g_controlBlock, &MirrorControlBlock::height));
    printf("param2=%d\n", ReadField(g_controlBlock, &MirrorControlBlock::param2));
  }
  printf("newCommandEvent=%s\n", g_newCommandEvent ? "yes" : "no");
  printf("readyForCommandEvent=%s\n", g_readyForCommandEvent ? "yes" : "no");
  HANDLE defaultSection = OpenFileMappingW(FILE_MAP_READ, FALSE, kDefaultSectionName);
  printf("defaultSectionExists=%s\n", defaultSection ? "yes" : "no");
  if (defaultSection) CloseHandle(defaultSection);
  fflush(stdout);
  if (argc > 3) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[64];
    DWORD got = 0;
    while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
  }
  return 0;
}
