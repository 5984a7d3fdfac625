#include "debug_print.h"

#include <io.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "../security/sandbox_access.h"
#include "utf16.h"

namespace {

thread_local ThreadLogBuffers t_logBuffers;

constexpr size_t kMaxText = kLogBufferChars - 1;
constexpr size_t kTimeChars = 1000;  // how much of the time text an output line takes
constexpr wchar_t kMailslotName[] = L"\\\\.\\mailslot\\LudotapConsoleMailslot";
constexpr char kDashes[] = "---------------------------------------------------------------";  // 63
constexpr size_t kSectionWidth = 63;
// An output line as UTF-16LE bytes: every character may need a surrogate
// pair where wchar_t is 32-bit, plus the terminating code unit.
constexpr size_t kEncodedLineBytes = kLogBufferChars * 4 + 2;

// Appends up to `count` characters of `text` to the buffer holding `buffer`,
// never past its last character; the result is always terminated.
void AppendBounded(wchar_t* buffer, size_t capacity, const wchar_t* text, size_t count) {
  size_t length = wcsnlen(buffer, capacity - 1);
  size_t room = capacity - 1 - length;
  size_t take = wcsnlen(text, count < room ? count : room);
  wmemcpy(buffer + length, text, take);
  buffer[length + take] = L'\0';
}

void AppendToLine(const wchar_t* text) {
  AppendBounded(t_logBuffers.lineBuffer, kLogBufferChars, text, kMaxText);
}

// Formats into a per-thread buffer; output that does not fit is cut at the
// buffer's end, which is always terminated.
void FormatInto(wchar_t* buffer, const wchar_t* format, va_list args) {
  buffer[0] = L'\0';
  _vsnwprintf(buffer, kMaxText, format, args);
  buffer[kMaxText] = L'\0';
}

// Appends one line to the log file, whole or not at all: a write cut short
// (a full disk) sets the file back to its old end, so that no torn line is
// left for the next one to be glued to. The stream is unbuffered, so that
// fwrite's count is what reached the file and fclose has nothing left to
// write. Other processes append under the log mutex only, which the caller
// holds, so the file's end less what reached it is the old end; it is read
// only when a write falls short.
void AppendWholeLine(FILE* file, const uint8_t* bytes, size_t size) {
  setvbuf(file, nullptr, _IONBF, 0);
  size_t written = fwrite(bytes, 1, size, file);
  if (written == size) return;
  int fd = _fileno(file);
  long long end = _filelengthi64(fd);
  if (end >= static_cast<long long>(written)) _chsize_s(fd, end - static_cast<long long>(written));
}

}  // namespace

ThreadLogBuffers& LogBuffers() { return t_logBuffers; }

const wchar_t* FormatTemp(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  FormatInto(t_logBuffers.tempBuffer, format, args);
  va_end(args);
  return t_logBuffers.tempBuffer;
}

CDebugPrint::CDebugPrint()
    : m_initialized(0),
      m_logPath{},
      m_logMutex(nullptr),
      m_moduleTag(),
      m_numberMode(NumberModeDecimal),
      m_severity(SeverityNone),
      m_noTag(0),
      m_mailslot(nullptr) {
  t_logBuffers.lineBuffer[0] = L'\0';
}

CDebugPrint::~CDebugPrint() {
  // The log mutex is closed by Close; only the console handle is left.
  if (m_mailslot) {
    CloseHandle(m_mailslot);
    m_mailslot = nullptr;
  }
}

const wchar_t* CDebugPrint::FormatInsert(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  FormatInto(t_logBuffers.insertBuffer, format, args);
  va_end(args);
  return t_logBuffers.insertBuffer;
}

IDebugPrint& CDebugPrint::AppendNumber(int32_t value) {
  switch (m_numberMode) {
    case NumberModeDecimal:
      AppendToLine(FormatInsert(L"%d", value));
      break;
    case NumberModeHex8:
      AppendToLine(FormatInsert(L"%08X", value));
      break;
    case NumberModeHex:
      AppendToLine(FormatInsert(L"%X", value));
      break;
    default:
      break;
  }
  return *this;
}

IDebugPrint& CDebugPrint::operator<<(double value) {
  AppendToLine(FormatInsert(L"%.3f", value));
  return *this;
}

IDebugPrint& CDebugPrint::operator<<(int value) { return AppendNumber(value); }

// The value is taken as the 32 bits that `long` has on Windows.
IDebugPrint& CDebugPrint::operator<<(long value) { return AppendNumber(static_cast<int32_t>(value)); }

IDebugPrint& CDebugPrint::operator<<(const void* value) {
  AppendToLine(FormatInsert(L"%08X", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value))));
  return *this;
}

IDebugPrint& CDebugPrint::operator<<(long long value) {
  uint64_t bits = static_cast<uint64_t>(value);
  AppendToLine(FormatInsert(L"%08X%08X", static_cast<uint32_t>(bits >> 32), static_cast<uint32_t>(bits)));
  return *this;
}

IDebugPrint& CDebugPrint::operator<<(DWORD errorCode) { return AppendNumber(static_cast<int32_t>(errorCode)); }

IDebugPrint& CDebugPrint::operator<<(char32_t value) {
  AppendToLine(FormatInsert(L"%d", static_cast<int32_t>(value)));
  return *this;
}

IDebugPrint& CDebugPrint::operator<<(const char* text) {
  AppendToLine(FormatInsert(L"%S", text));
  return *this;
}

IDebugPrint& CDebugPrint::operator<<(const wchar_t* text) {
  AppendToLine(text ? text : L"(null)");
  return *this;
}

IDebugPrint& CDebugPrint::operator<<(const std::wstring& text) {
  AppendToLine(text.c_str());
  return *this;
}

IDebugPrint& CDebugPrint::operator<<(const std::string& text) {
  AppendToLine(FormatInsert(L"%S", text.c_str()));
  return *this;
}

IDebugPrint& CDebugPrint::operator<<(const std::wstringstream& stream) {
  std::wstring contents = stream.str();
  AppendToLine(contents.c_str());
  return *this;
}

void CDebugPrint::PutChar(wchar_t character) {
  wchar_t* line = t_logBuffers.lineBuffer;
  size_t length = wcsnlen(line, kMaxText);
  if (length < kMaxText) {
    line[length] = character;
    line[length + 1] = L'\0';
  }
}

void CDebugPrint::EndLine() {
  PutChar(L'\r');
  PutChar(L'\n');
  EmitLine(0);
}

void CDebugPrint::ResetLineSettings() {
  m_numberMode = NumberModeDecimal;
  m_severity = SeverityNone;
  m_noTag = 0;
}

void CDebugPrint::Init(const wchar_t* product, const wchar_t* path, const wchar_t* moduleTag, int32_t reset) {
  // A path too long for the buffer is cut at its end.
  m_logPath[0] = L'\0';
  AppendBounded(m_logPath, MAX_PATH, path ? path : L"", MAX_PATH - 1);
  if (moduleTag) m_moduleTag = moduleTag;

  // A second Init replaces the handles of the first; they are closed, not
  // leaked.
  if (m_logMutex) {
    CloseHandle(m_logMutex);
    m_logMutex = nullptr;
  }
  if (m_mailslot) {
    CloseHandle(m_mailslot);
    m_mailslot = nullptr;
  }

  std::wstring mutexName = std::wstring(product ? product : L"") + L"LogMutex";
  m_logMutex = CreateMutexW(nullptr, FALSE, mutexName.c_str());
  if (!m_logMutex) return;

  if (reset) {
    if (FILE* file = _wfopen(m_logPath, L"wb")) {
      static const uint8_t kByteOrderMark[] = {0xFF, 0xFE};
      uint8_t firstLine[64];
      size_t bytes = EncodeUtf16Le(L"Log file is initialized\r\n", firstLine, sizeof firstLine);
      fwrite(kByteOrderMark, 1, sizeof kByteOrderMark, file);
      fwrite(firstLine, 1, bytes, file);
      fclose(file);
    }
    GrantSandboxAccess(mutexName.c_str(), SE_KERNEL_OBJECT);
    GrantSandboxAccess(m_logPath, SE_FILE_OBJECT);
  }

  // Every process of the product holds its own client of the console for
  // its whole life: each shares write access with the others, or only the
  // first would reach the console.
  m_mailslot = CreateFileW(kMailslotName, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (m_mailslot == INVALID_HANDLE_VALUE) m_mailslot = nullptr;

  t_logBuffers.lineBuffer[0] = L'\0';
  ResetLineSettings();
  m_initialized = 1;
}

void CDebugPrint::Close() {
  if (m_logMutex) {
    CloseHandle(m_logMutex);
    m_logMutex = nullptr;
  }
}

void CDebugPrint::EmitLine(int32_t suppressTag) {
  bool withTag = !suppressTag && !m_noTag;

  SYSTEMTIME now;
  GetLocalTime(&now);
  wchar_t timeText[128] = {};
  if (GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &now, L"HH:mm:ss", timeText, 128) == 0) timeText[0] = L'\0';
  wchar_t milliseconds[16] = {};
  if (_snwprintf(milliseconds, 15, L".%03d ", static_cast<int>(now.wMilliseconds)) < 0) milliseconds[0] = L'\0';

  wchar_t output[kLogBufferChars];
  output[0] = L'\0';
  AppendBounded(output, kLogBufferChars, timeText, kTimeChars);
  AppendBounded(output, kLogBufferChars, milliseconds, kTimeChars - wcslen(output));
  if (withTag && !m_moduleTag.empty()) {
    AppendBounded(output, kLogBufferChars, FormatInsert(L"[%s%20s%s]", L"   ", m_moduleTag.c_str(), L""), kMaxText);
  }
  if (m_severity == SeverityWarning) {
    AppendBounded(output, kLogBufferChars, L" <WARN> ", kMaxText);
  } else if (m_severity == SeverityError) {
    AppendBounded(output, kLogBufferChars, L" <ERR> ", kMaxText);
  }
  AppendBounded(output, kLogBufferChars, t_logBuffers.lineBuffer, kMaxText);

  // Both outputs carry UTF-16LE: the file the code units alone, the console
  // message the code units and a terminating null unit.
  uint8_t encoded[kEncodedLineBytes];
  size_t bytes = EncodeUtf16Le(output, encoded, sizeof encoded - 2);
  encoded[bytes] = 0;
  encoded[bytes + 1] = 0;

  // One open, one write and one close under the mutex: lines of different
  // processes never tear or interleave, and the file is never held open.
  if (Lock()) {
    if (FILE* file = _wfopen(m_logPath, L"ab")) {
      AppendWholeLine(file, encoded, bytes);
      fclose(file);
    }
    Unlock();
  }

  if (m_mailslot) {
    DWORD written = 0;
    if (!WriteFile(m_mailslot, encoded, static_cast<DWORD>(bytes + 2), &written, nullptr)) {
      CloseHandle(m_mailslot);
      m_mailslot = nullptr;
    }
  }

  t_logBuffers.lineBuffer[0] = L'\0';
  ResetLineSettings();
}

void CDebugPrint::Print(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  FormatInto(t_logBuffers.printBuffer, format, args);
  va_end(args);
  wcscpy(t_logBuffers.lineBuffer, t_logBuffers.printBuffer);
  EmitLine(0);
}

void CDebugPrint::Section(const char* title) {
  wchar_t* line = t_logBuffers.lineBuffer;
  line[0] = L'\0';
  if (title && *title) {
    AppendToLine(L"--- ");
    AppendToLine(FormatInsert(L"%S", title));
    AppendToLine(L" ");
    size_t length = wcslen(line);
    if (length < kSectionWidth) AppendToLine(FormatInsert(L"%.*S", static_cast<int>(kSectionWidth - length), kDashes));
  } else {
    AppendToLine(FormatInsert(L"%S", kDashes));
  }
  AppendToLine(L"\r\n");
  EmitLine(1);
}

int32_t CDebugPrint::Lock() {
  if (!m_logMutex) return 0;
  DWORD result = WaitForSingleObject(m_logMutex, 1000);
  if (result == WAIT_OBJECT_0) return 1;
  if (result == WAIT_TIMEOUT) {
    OutputDebugStringW(L"Corvalight wait log mutex timeout\n");
    return 0;
  }
  OutputDebugStringW(FormatTemp(L"Corvalight wait log mutex error %d\n", static_cast<int>(result)));
  // An abandoned mutex is now ours; the line stays out of the file, but the
  // ownership must not outlive it, or every other process of the product
  // would wait for it in vain.
  if (result == WAIT_ABANDONED) ReleaseMutex(m_logMutex);
  return 0;
}

BOOL CDebugPrint::Unlock() { return ReleaseMutex(m_logMutex); }

int32_t CDebugPrint::IsInitialized() { return m_initialized; }

const wchar_t* CDebugPrint::GetLogPath() { return m_logPath; }
