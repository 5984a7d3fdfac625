// Test support that differs per platform: Windows (the tests run under
// Wine on Linux).
#include <windows.h>
#include <sddl.h>
#include <stdlib.h>

#include <filesystem>

#include "test_support.h"

namespace testing_support {

const char kProgramSuffix[] = ".exe";

// Wine's ntdll exports its version; Windows' does not.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::vector<std::string> ChildProcesses() { return {}; }

int OpenDescriptorCount() { return -1; }

std::vector<std::string> NamespaceEntries(const std::string&) { return {}; }

long CpuTicks(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return -1;
  FILETIME created, exited, kernel, user;
  long ticks = -1;
  if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    auto hundredNs = [](const FILETIME& time) {
      return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    ticks = static_cast<long>((hundredNs(kernel) + hundredNs(user)) / 100000);
  }
  CloseHandle(process);
  return ticks;
}

std::wstring CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"<no token>";
  union {
    TOKEN_USER user;
    BYTE bytes[512];
  } buffer;
  DWORD size = 0;
  std::wstring result = L"<no user>";
  if (GetTokenInformation(token, TokenUser, &buffer, sizeof buffer, &size)) {
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(buffer.user.User.Sid, &text)) {
      result = text;
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return result;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return std::string();
  int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length, nullptr, nullptr);
  return result;
}

std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length);
  return result;
}

TempDir::TempDir() {
  wchar_t base[MAX_PATH];
  DWORD length = GetTempPathW(MAX_PATH, base);
  if (length == 0 || length >= MAX_PATH) abort();
  // A name of this process and a counter: unique among the tests, which run
  // one after the other in one session.
  static unsigned counter = 0;
  for (;;) {
    std::wstring candidate = std::wstring(base) + L"skyglass-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                             std::to_wstring(++counter);
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = Narrow(candidate);
      for (char& c : path_) {
        if (c == '\\') c = '/';
      }
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) abort();
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(Widen(path_)), ignored);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  const char* old = getenv(name);
  hadValue_ = old != nullptr;
  if (old) oldValue_ = old;
  _putenv_s(name, value.c_str());
  SetEnvironmentVariableW(Widen(name_).c_str(), Widen(value).c_str());
}

ScopedEnv::~ScopedEnv() {
  _putenv_s(name_.c_str(), hadValue_ ? oldValue_.c_str() : "");
  SetEnvironmentVariableW(Widen(name_).c_str(), hadValue_ ? Widen(oldValue_).c_str() : nullptr);
}

// Named objects live in the Windows session; the tests of one build take
// turns, so there is nothing to make private.
PrivateNamespace::PrivateNamespace() : env_("SKYGLASS_TEST_NAMESPACE", dir_.path()) {}

std::string BinaryDirectory() {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return ".";
  std::string exe = Narrow(std::wstring(path, length));
  for (char& c : exe) {
    if (c == '\\') c = '/';
  }
  return exe.substr(0, exe.rfind('/'));
}

namespace {

// A pipe end owned by this process.
struct PipeEnd {
  HANDLE handle = nullptr;
  PipeEnd() = default;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd() { Close(); }
  void Close() {
    if (handle) CloseHandle(handle);
    handle = nullptr;
  }
};

// Makes a pipe whose `childEnd` is inherited by the program and whose other
// end stays here.
bool MakePipe(PipeEnd* ours, PipeEnd* theirs, bool theirsReads) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, &inherit, 0)) return false;
  ours->handle = theirsReads ? write : read;
  theirs->handle = theirsReads ? read : write;
  SetHandleInformation(ours->handle, HANDLE_FLAG_INHERIT, 0);
  return true;
}

// Starts a program with the given standard handles.
bool Start(const std::vector<std::string>& arguments, HANDLE in, HANDLE out, HANDLE err, PROCESS_INFORMATION* info) {
  std::vector<std::wstring> wide;
  for (const std::string& argument : arguments) wide.push_back(Widen(argument));
  std::wstring line = JoinArguments(wide);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  return CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, info) != FALSE;
}

// Reads a pipe to its end on a thread of its own.
class PipeDrain {
 public:
  explicit PipeDrain(HANDLE pipe) : pipe_(pipe), thread_(CreateThread(nullptr, 0, Run, this, 0, nullptr)) {}
  ~PipeDrain() {
    if (thread_) CloseHandle(thread_);
  }
  // True when the pipe reached its end within the time.
  bool Finish(DWORD milliseconds) { return thread_ && WaitForSingleObject(thread_, milliseconds) == WAIT_OBJECT_0; }
  const std::string& text() const { return text_; }

 private:
  static DWORD WINAPI Run(void* self) {
    auto* drain = static_cast<PipeDrain*>(self);
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(drain->pipe_, buffer, sizeof buffer, &got, nullptr) && got > 0) drain->text_.append(buffer, got);
    return 0;
  }
  HANDLE pipe_;
  std::string text_;
  HANDLE thread_;
};

}  // namespace

RunResult RunAndCapture(const std::vector<std::string>& arguments, const std::string& input,
                        std::chrono::milliseconds timeout) {
  RunResult result;
  PipeEnd inOurs, inTheirs, outOurs, outTheirs, errOurs, errTheirs;
  if (!MakePipe(&inOurs, &inTheirs, true) || !MakePipe(&outOurs, &outTheirs, false) ||
      !MakePipe(&errOurs, &errTheirs, false)) {
    return result;
  }
  PROCESS_INFORMATION info = {};
  if (!Start(arguments, inTheirs.handle, outTheirs.handle, errTheirs.handle, &info)) return result;
  inTheirs.Close();
  outTheirs.Close();
  errTheirs.Close();
  PipeDrain out(outOurs.handle), err(errOurs.handle);
  DWORD written = 0;
  if (!input.empty()) WriteFile(inOurs.handle, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  inOurs.Close();
  DWORD limit = static_cast<DWORD>(timeout.count());
  bool ended = WaitForSingleObject(info.hProcess, limit) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(info.hProcess, 1);
  // The pipes end when every process that holds them has gone.
  bool drained = out.Finish(10000) && err.Finish(10000);
  DWORD code = 0;
  if (ended && drained && GetExitCodeProcess(info.hProcess, &code)) result.exitCode = static_cast<int>(code);
  result.out = out.text();
  result.err = err.text();
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  return result;
}

struct OutputReader::Pipes {
  PROCESS_INFORMATION info = {};
  PipeEnd in;
  PipeEnd out;
};

OutputReader::OutputReader(const std::vector<std::string>& arguments) : pipes_(std::make_unique<Pipes>()) {
  PipeEnd inTheirs, outTheirs;
  if (!MakePipe(&pipes_->in, &inTheirs, true) || !MakePipe(&pipes_->out, &outTheirs, false)) return;
  if (!Start(arguments, inTheirs.handle, outTheirs.handle, GetStdHandle(STD_ERROR_HANDLE), &pipes_->info)) {
    pipes_->info = {};
  }
}

OutputReader::~OutputReader() {
  if (started()) Stop(9);
}

bool OutputReader::started() const { return pipes_->info.hProcess != nullptr; }

int OutputReader::pid() const { return static_cast<int>(pipes_->info.dwProcessId); }

bool OutputReader::WriteLine(const std::string& line) {
  std::string text = line + "\n";
  DWORD written = 0;
  return pipes_->in.handle && WriteFile(pipes_->in.handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
}

bool OutputReader::NextLine(std::string* line, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      *line = pending_.substr(0, newline);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      pending_.erase(0, newline + 1);
      return true;
    }
    if (!pipes_->out.handle || std::chrono::steady_clock::now() >= deadline) return false;
    // An anonymous pipe cannot be waited on: look at what it holds, and read
    // only that much.
    DWORD available = 0;
    if (!PeekNamedPipe(pipes_->out.handle, nullptr, 0, nullptr, &available, nullptr)) {
      pipes_->out.Close();
      continue;
    }
    if (available == 0) {
      Sleep(2);
      continue;
    }
    char buffer[4096];
    DWORD got = 0;
    if (!ReadFile(pipes_->out.handle, buffer, available < sizeof buffer ? available : sizeof buffer, &got, nullptr) ||
        got == 0) {
      pipes_->out.Close();
      continue;
    }
    pending_.append(buffer, got);
  }
}

int OutputReader::Stop(int) {
  if (!started()) return -1;
  TerminateProcess(pipes_->info.hProcess, 1);
  WaitForSingleObject(pipes_->info.hProcess, 10000);
  CloseHandle(pipes_->info.hProcess);
  CloseHandle(pipes_->info.hThread);
  pipes_->info = {};
  return -1;
}

void OutputReader::Kill() { Stop(0); }

}  // namespace testing_support
