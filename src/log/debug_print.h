// The process-wide debug log: lines built piece by piece in buffers of the
// calling thread, stamped with the time, the module tag and a severity
// marker, appended to the product's shared log file under a named mutex and
// sent to the log console's mailslot.
#pragma once

#include <windows.h>

#include <cstdint>
#include <sstream>
#include <string>

enum Severity : int32_t {
  SeverityNone = 0,
  SeverityWarning = 1,
  SeverityError = 2,
};

enum NumberMode : int32_t {
  NumberModeDecimal = 0,
  NumberModeHex8 = 1,
  NumberModeHex = 2,
};

// Characters in each per-thread buffer and in an output line, terminator
// included.
constexpr size_t kLogBufferChars = 4096;

// The per-thread buffers behind the log and FormatTemp. Thread-local storage
// starts zero-filled, so every buffer begins empty.
struct ThreadLogBuffers {
  wchar_t lineBuffer[kLogBufferChars];
  wchar_t tempBuffer[kLogBufferChars];
  wchar_t insertBuffer[kLogBufferChars];
  wchar_t printBuffer[kLogBufferChars];
};

// The calling thread's buffers.
ThreadLogBuffers& LogBuffers();

// printf-style formatting (wide format: %s wide text, %S narrow text) into the
// calling thread's tempBuffer. The result stays valid until the next
// FormatTemp on this thread; output longer than the buffer is cut.
const wchar_t* FormatTemp(const wchar_t* format, ...);

class IDebugPrint {
 public:
  // Insertions append to the calling thread's line and return the logger.
  virtual IDebugPrint& operator<<(double value) = 0;              // "%.3f"
  virtual IDebugPrint& operator<<(int value) = 0;                 // by m_numberMode
  virtual IDebugPrint& operator<<(long value) = 0;                // by m_numberMode
  virtual IDebugPrint& operator<<(const void* value) = 0;         // "%08X"
  virtual IDebugPrint& operator<<(long long value) = 0;           // sixteen hex digits
  virtual IDebugPrint& operator<<(DWORD errorCode) = 0;           // by m_numberMode
  virtual IDebugPrint& operator<<(char32_t value) = 0;            // "%d" always
  virtual IDebugPrint& operator<<(const char* text) = 0;          // widened byte by byte
  virtual IDebugPrint& operator<<(const wchar_t* text) = 0;
  virtual IDebugPrint& operator<<(const std::wstring& text) = 0;
  virtual IDebugPrint& operator<<(const std::string& text) = 0;   // widened byte by byte
  virtual IDebugPrint& operator<<(const std::wstringstream& stream) = 0;
  virtual void Init(const wchar_t* product, const wchar_t* path, const wchar_t* moduleTag, int32_t reset) = 0;
  virtual void Close() = 0;
  virtual void Print(const wchar_t* format, ...) = 0;
  virtual void Section(const char* title) = 0;
  virtual int32_t Lock() = 0;
  virtual BOOL Unlock() = 0;
  virtual int32_t IsInitialized() = 0;
  virtual const wchar_t* GetLogPath() = 0;
};

class CDebugPrint : public IDebugPrint {
 public:
  CDebugPrint();
  ~CDebugPrint();
  CDebugPrint(const CDebugPrint&) = delete;
  CDebugPrint& operator=(const CDebugPrint&) = delete;

  IDebugPrint& operator<<(double value) override;
  IDebugPrint& operator<<(int value) override;
  IDebugPrint& operator<<(long value) override;
  IDebugPrint& operator<<(const void* value) override;
  IDebugPrint& operator<<(long long value) override;
  IDebugPrint& operator<<(DWORD errorCode) override;
  IDebugPrint& operator<<(char32_t value) override;
  IDebugPrint& operator<<(const char* text) override;
  IDebugPrint& operator<<(const wchar_t* text) override;
  IDebugPrint& operator<<(const std::wstring& text) override;
  IDebugPrint& operator<<(const std::string& text) override;
  IDebugPrint& operator<<(const std::wstringstream& stream) override;
  void Init(const wchar_t* product, const wchar_t* path, const wchar_t* moduleTag, int32_t reset) override;
  void Close() override;
  void Print(const wchar_t* format, ...) override;
  void Section(const char* title) override;
  int32_t Lock() override;
  BOOL Unlock() override;
  int32_t IsInitialized() override;
  const wchar_t* GetLogPath() override;

  // Writes the calling thread's line to the file and the console, then
  // starts a new line.
  void EmitLine(int32_t suppressTag);
  // Ends the line with CR LF and emits it.
  void EndLine();
  static void PutChar(wchar_t character);
  // Formats into the calling thread's insertBuffer.
  const wchar_t* FormatInsert(const wchar_t* format, ...);

 private:
  int32_t m_initialized;
  wchar_t m_logPath[MAX_PATH];
  HANDLE m_logMutex;
  std::wstring m_moduleTag;

 public:
  // Settings of the line being built, written directly by callers before its
  // first insertion; every emitted line resets them.
  int32_t m_numberMode;
  int32_t m_severity;
  int32_t m_noTag;

 private:
  HANDLE m_mailslot;

  IDebugPrint& AppendNumber(int32_t value);
  void ResetLineSettings();
};

extern CDebugPrint g_debugPrint;
