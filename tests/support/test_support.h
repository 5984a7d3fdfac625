// Helpers shared by the tests: private directories, environments, processes
// and polling with a deadline.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Child(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool hadValue_;
  std::string oldValue_;
};

// Gives the test process (and the processes it starts) a private object
// namespace for its life.
class PrivateNamespace {
 public:
  PrivateNamespace();
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// The directory that holds the test executables (build/bin).
std::string BinaryDirectory();

// What a program's file name ends in: ".exe" on Windows, nothing elsewhere.
extern const char kProgramSuffix[];

// A program of this build by its name (BinaryDirectory, name and suffix).
std::string ProgramPath(const std::string& name);

// CPU time, user and system, that a process has used so far, in hundredths
// of a second (clock ticks); -1 when it cannot be read.
long CpuTicks(DWORD pid);

// Whether this process runs under Wine (a Windows program on Linux).
bool UnderWine();

// Whether the tests were built with AddressSanitizer and
// UndefinedBehaviorSanitizer (SKYGLASS_SANITIZE). Their runtimes need
// descriptors of their own: a process that a test drives to its descriptor
// limit fails inside the sanitizer there, not in the program.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif
#else
constexpr bool kSanitizedBuild = false;
#endif

// Skips the rest of a test under Wine, where Wine differs from what Windows
// documents. `program` names the minimal program in tests/wine_limits/ that
// shows the difference; no case is skipped without one. (For GoogleTest
// tests: the test includes gtest itself.)
#define SKIP_UNDER_WINE(program)                                                                   \
  do {                                                                                            \
    if (::testing_support::UnderWine())                                                          \
      GTEST_SKIP() << "Wine differs from Windows' documentation here; tests/wine_limits/" program \
                   << " shows it";                                                                \
  } while (false)

// For a part of a test (a row of a table, a last check) that Wine gets wrong:
// true under Wine when `program` names the program in tests/wine_limits/ that
// shows the difference, after saying what is left out; false elsewhere, and
// for a part that names no program.
bool LeftOutUnderWine(const std::string& what, const char* program);

// The string form of the SID of the user this process runs as.
std::wstring CurrentUserSid();

// Arguments joined into one command line that CommandLineToArgvW splits
// back into the same arguments.
std::wstring JoinArguments(const std::vector<std::wstring>& arguments);

// A process started with CreateProcessW. Killed and closed on destruction if
// it still runs.
class Process {
 public:
  explicit Process(const std::vector<std::wstring>& arguments);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  bool started() const { return info_.hProcess != nullptr; }
  HANDLE handle() const { return info_.hProcess; }
  DWORD pid() const { return info_.dwProcessId; }
  // Waits for the end; returns the exit code, or STILL_ACTIVE on time-out.
  DWORD Wait(DWORD milliseconds = 10000);
  void Kill();

 private:
  PROCESS_INFORMATION info_ = {};
};

// A program run to its end with its standard output (and error) captured.
struct RunResult {
  int exitCode = -1;  // -1 when it could not be started or did not end in time
  std::string out;
  std::string err;
};
RunResult RunAndCapture(const std::vector<std::string>& arguments, const std::string& input = "",
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

// A program running in the background whose standard output is read line
// by line as it comes. Its standard input stays open until it is stopped.
class OutputReader {
 public:
  explicit OutputReader(const std::vector<std::string>& arguments);
  ~OutputReader();
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;
  bool started() const;
  // The program's process id.
  int pid() const;
  // Writes a line to the program's standard input.
  bool WriteLine(const std::string& line);
  // The next line (without its newline), or false when none came in time.
  bool NextLine(std::string* line, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Ends the program and waits for it; returns its exit status, or -1. On
  // POSIX systems the program gets `signal`; on Windows it is terminated.
  int Stop(int signal);
  // Ends the program at once, as a kill does (SIGKILL on POSIX systems,
  // TerminateProcess on Windows), and waits for it.
  void Kill();

 private:
  struct Pipes;  // the program and its pipes, per platform
  std::unique_ptr<Pipes> pipes_;
  std::string pending_;
};

// Polls `condition` until it holds or the deadline passes; true when it held.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
               std::chrono::milliseconds interval = std::chrono::milliseconds(2));

// The seed of a hostile test's random choices: `fixed` unless the
// environment variable SKYGLASS_HOSTILE_SEED gives another (decimal). It is
// printed, with the test's name, so that a failing run can be repeated.
uint64_t HostileSeed(const char* test, uint64_t fixed);

// What a hostile test checks is left behind, where the system shows it
// (Linux); elsewhere nothing and -1.
//   the processes whose parent is this process, as "pid (name)";
std::vector<std::string> ChildProcesses();
//   the descriptors this process has open;
int OpenDescriptorCount();
//   the live entries of named objects and mailslots (those that somebody
//   holds) in a namespace directory (a WINLAYER_OBJECTS), by their paths.
std::vector<std::string> NamespaceEntries(const std::string& directory);

// Whole file as bytes; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);

// Wide text as UTF-8, for messages.
std::string Narrow(const std::wstring& text);
std::wstring Widen(const std::string& text);

}  // namespace testing_support
