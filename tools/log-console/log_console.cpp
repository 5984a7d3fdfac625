// log-console: serves the product's log console mailslot and prints every
// message that arrives as one UTF-8 line on standard output.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "text.h"

namespace {

const wchar_t kMailslot[] = L"\\\\.\\mailslot\\LudotapConsoleMailslot";
const char kMailslotText[] = "\\\\.\\mailslot\\LudotapConsoleMailslot";
// Both the slot's limit for one message and the first size of the read buffer.
constexpr DWORD kMaxMessage = 64 * 1024;

const char kHelp[] =
    "Usage: log-console [--help]\n"
    "\n"
    "Serves the log console mailslot %s and prints every\n"
    "message that the product's processes send to it as one UTF-8 line on\n"
    "standard output, as it arrives (flushed at once, also into a pipe or a file).\n"
    "A message is a UTF-16LE log line followed by a null code unit; its closing\n"
    "line break is not printed twice.\n"
    "\n"
    "Exit status: 0 when ended by Ctrl-C or a termination request, 2 when another\n"
    "log console already serves the mailslot, 1 on any other failure.\n";

// Ends the process cleanly on Ctrl-C and termination requests.
BOOL WINAPI OnControl(DWORD) {
  // Windows runs the handler on a thread of its own while main usually waits in ReadFile, so the
  // process has to be ended from here; the return only satisfies the signature.
  fflush(stdout);
  ExitProcess(0);
  return TRUE;
}

// The text of one message: up to its terminating null unit, without the
// line break that ends a log line.
std::string MessageText(const uint8_t* bytes, DWORD size) {
  // A message without a null unit is taken whole. The bytes 41 00 0A 00 00 00 are three units, cut
  // to two at the null, and become "A" once the line feed is gone.
  DWORD units = size / 2;
  for (DWORD i = 0; i < units; ++i) {
    // Both bytes have to be zero, since the high byte of plain ASCII text is zero in every unit.
    if (bytes[2 * i] == 0 && bytes[2 * i + 1] == 0) {
      units = i;
      break;
    }
  }
  std::string text = Utf16LeToUtf8(bytes, units * 2);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      // The help text is itself the format string, so a literal percent sign added to it has to be
      // doubled.
      printf(kHelp, kMailslotText);
      return 0;
    }
    fprintf(stderr, "log-console: unknown argument '%s' (see --help)\n", argv[i]);
    return 1;
  }

  // Waiting forever makes ReadFile block until a message arrives, so the loop below needs no
  // polling.
  HANDLE slot = CreateMailslotW(kMailslot, kMaxMessage, MAILSLOT_WAIT_FOREVER, nullptr);
  if (slot == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) {
      fprintf(stderr, "log-console: another log console already serves %s\n", kMailslotText);
      return 2;
    }
    fprintf(stderr, "log-console: cannot serve %s (error %lu)\n", kMailslotText, static_cast<unsigned long>(error));
    return 1;
  }
  SetConsoleCtrlHandler(OnControl, TRUE);
  // Goes to standard error, which keeps standard output to the messages alone.
  fprintf(stderr, "log-console: serving %s\n", kMailslotText);

  std::vector<uint8_t> buffer(kMaxMessage);
  for (;;) {
    DWORD size = 0;
    if (!ReadFile(slot, buffer.data(), static_cast<DWORD>(buffer.size()), &size, nullptr)) {
      DWORD error = GetLastError();
      // The slot is asked for the size of the waiting message, and the read is repeated with a
      // buffer that holds it.
      if (error == ERROR_INSUFFICIENT_BUFFER) {
        DWORD next = 0;
        if (GetMailslotInfo(slot, nullptr, &next, nullptr, nullptr) && next != MAILSLOT_NO_MESSAGE) {
          buffer.resize(next);
          continue;
        }
      }
      fprintf(stderr, "log-console: reading the mailslot failed (error %lu)\n", static_cast<unsigned long>(error));
      CloseHandle(slot);
      return 1;
    }
    std::string line = MessageText(buffer.data(), size);
    // An empty message still prints an empty line.
    line += '\n';
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
  }
}
