// Writes numbered lines through the debug log: log_peer PATH TAG COUNT.
#include <windows.h>

#include <stdlib.h>

#include <string>

#include "log/debug_print.h"
#include "text.h"

int main(int argc, char** argv) {
  if (argc != 4) return 1;
  std::wstring path = Utf8ToWide(argv[1]);
  std::wstring tag = Utf8ToWide(argv[2]);
  int count = atoi(argv[3]);
  std::string filler(200, 'x');
  // The final 0 keeps the file's contents; 1 would rewrite it and lose lines from peers sharing
  // the path.
  g_debugPrint.Init(L"Corvalight", path.c_str(), tag.c_str(), 0);
  for (int i = 0; i < count; ++i) {
    // ExpectWholeLinesInOrder matches this wording, the repeated tag and the 200 x's exactly, so
    // change both together.
    g_debugPrint << "line " << i << " of " << argv[2] << " " << filler;
    g_debugPrint.EndLine();
  }
  g_debugPrint.Close();
  return 0;
}
