// The mirror's command line and environment, played at random: ids out of
// range, repeated and unknown switches, long and odd Unicode arguments, and
// DISPLAY, HOME, XDG_RUNTIME_DIR, the WINLAYER_* settings, TZ and LANG absent,
// empty, long or odd. The mirror never crashes; where its environment still
// leads it to its controller's objects it takes commands and ends once the
// mutex is gone; and nothing is left behind.
#include <windows.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skyglass/controller.h"
#include "test_support.h"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPlayFor = std::chrono::seconds(12);
constexpr DWORD kCreateUnicodeEnvironment = 0x00000400;
// Generous for a loaded machine: the mirror's own watchdog looks once a
// second.
constexpr uint32_t kAnswer = 10000;
constexpr DWORD kEnds = 10000;

// How an id is written, and the instance the mirror reads from it.
struct IdText {
  const wchar_t* text;
  int32_t value;
};
const IdText kIdTexts[] = {
    {L"7", 7},     {L"+8", 8},        {L"  9", 9},           {L"0010", 10},         {L"11th", 11},
    {L"-12", -12}, {L"abc", 0},       {L"", 0},              {L"2147483647", INT32_MAX},
    {L"99999999999999999999", INT32_MAX}, {L"-99999999999", INT32_MIN},
};

// The variables this test plays with; the rest of the environment is
// passed on as it is.
const wchar_t* const kPlayed[] = {L"DISPLAY",          L"HOME",          L"XDG_RUNTIME_DIR", L"WINLAYER_OBJECTS",
                                  L"WINLAYER_SESSION", L"WINLAYER_DRIVES", L"WINLAYER_WINVER", L"WINLAYER_SHOWWINDOW",
                                  L"TZ",               L"LANG",          L"LC_ALL"};
// Passed on as they are: what a program needs to start on either system.
const wchar_t* const kKept[] = {L"PATH",     L"SystemRoot",   L"windir",        L"TEMP",     L"TMP",
                                L"USERPROFILE", L"APPDATA",   L"LOCALAPPDATA",  L"HOMEDRIVE", L"HOMEPATH",
                                L"USERNAME", L"XDG_CONFIG_HOME", L"ProgramData"};

std::wstring Variable(const wchar_t* name, bool* present) {
  wchar_t value[32768];
  DWORD length = GetEnvironmentVariableW(name, value, 32768);
  *present = length > 0 && length < 32768;
  return *present ? std::wstring(value, length) : std::wstring();
}

class Chaos {
 public:
  Chaos(uint64_t seed, const TempDir& scratch) : random_(seed), scratch_(scratch) {}

  int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  template <typename T, size_t N>
  const T& Pick(const T (&choices)[N]) {
    return choices[static_cast<size_t>(Below(static_cast<int>(N)))];
  }

  // Text no one would choose: long, in other scripts, with quotes,
  // backslashes, controls and surrogates of its own.
  std::wstring OddText() {
    switch (Below(8)) {
      case 0:
        return std::wstring(static_cast<size_t>(1 + Below(20000)), L'x');
      case 1:
        return L"\u00e9\u4e2d\u6587\U0001F600\u202e\u0301";
      case 2:
        return L"a\\\"b\\\\\" \"\t";
      case 3:
        return std::wstring(1, static_cast<wchar_t>(0xD800)) + L"half";
      case 4: {
        std::wstring text;
        for (int i = Below(64); i > 0; --i) {
          wchar_t c = static_cast<wchar_t>(1 + Below(0xFFFD));
          text += c;
        }
        return text;
      }
      case 5:
        return L"";
      case 6:
        return L"%s%n%x";
      default:
        return L"\x1b[31m\r\n";
    }
  }

  // One element of the command line's noise.
  std::wstring Noise() {
    const wchar_t* const switches[] = {L"/nodebugfile", L"/NoDebugFile", L"/ID", L"/id", L"-id",
                                       L"/id=5",        L"/foo",         L"/",   L"//id", L"/nodebugfile2"};
    return Below(2) ? std::wstring(Pick(switches)) : OddText();
  }

  // A path of some odd kind in the scratch directory.
  std::wstring ScratchPath() { return OddPath(4); }

  // A path of some odd kind: in the scratch directory, or relative.
  std::wstring OddPath(int kinds = 5) {
    switch (Below(kinds)) {
      case 0:
        return Widen(scratch_.Child("missing/deeper"));
      case 1:
        return Widen(scratch_.Child("a-file"));
      case 2:
        return Widen(scratch_.Child("\u00e9t\u00e9 \U0001F600"));
      case 3:
        return Widen(scratch_.Child(std::string(static_cast<size_t>(200 + Below(3800)), 'p')));
      default:
        return L"relative/place";
    }
  }

  std::mt19937_64 random_;
  const TempDir& scratch_;
};

// One variable's value in a round: absent, or some text.
struct Setting {
  std::wstring name;
  bool present;
  std::wstring value;
};

struct Round {
  std::vector<std::wstring> arguments;
  int32_t instance = 0;
  std::vector<Setting> environment;
  // The mirror finds its controller's objects: same namespace and session.
  bool reachable = true;
};

Round MakeRound(Chaos& chaos, const std::wstring& program, const std::wstring& runtime) {
  Round round;
  round.arguments.push_back(program);
  for (int i = chaos.Below(6); i > 0; --i) round.arguments.push_back(chaos.Noise());
  // A last "/id" takes ours as its value: the noise ends with anything else.
  if (round.arguments.size() > 1 && _wcsicmp(round.arguments.back().c_str(), L"/id") == 0) {
    round.arguments.push_back(L"x");
  }
  const IdText& id = chaos.Pick(kIdTexts);
  round.instance = id.value;
  round.arguments.push_back(chaos.Below(2) ? L"/id" : L"/Id");
  round.arguments.push_back(id.text);

  bool homePlayed = false;
  for (const wchar_t* name : kPlayed) {
    bool present;
    std::wstring value = Variable(name, &present);
    std::wstring variable = name;
    // Most variables keep their value in most rounds.
    if (chaos.Below(3) != 0) {
      round.environment.push_back({variable, present, value});
      continue;
    }
    Setting setting{variable, true, L""};
    switch (chaos.Below(4)) {
      case 0:
        setting.present = false;
        break;
      case 1:
        break;  // empty
      case 2:
        setting.value = chaos.OddText();
        break;
      default:
        setting.value = chaos.OddPath();
        break;
    }
    if (variable == L"DISPLAY" && !setting.value.empty()) {
      // Never a host name, which would be looked up: one colon, in front.
      std::erase(setting.value, L':');
      setting.value = chaos.Below(2) ? L":9999" : L":" + setting.value;
    }
    if (variable == L"HOME" || variable == L"WINLAYER_DRIVES") homePlayed = true;
    if (variable == L"WINLAYER_SESSION" && setting.present && !setting.value.empty()) {
      setting.value = chaos.Below(2) ? L"1" : setting.value;
      round.reachable = round.reachable && setting.value == L"1";
    }
    if (variable == L"WINLAYER_OBJECTS") {
      // Another namespace, in the scratch directory: never a place of the
      // user's own. Without the setting it is the runtime directory's.
      round.reachable = false;
      if (!setting.value.empty()) setting.value = chaos.ScratchPath();
      if (!setting.present || setting.value.empty()) round.environment.push_back({L"XDG_RUNTIME_DIR", true, runtime});
    }
    round.environment.push_back(setting);
  }
  // A log only where this test's home is: never into the user's own.
  if (homePlayed || chaos.Below(2)) round.arguments.push_back(L"/nodebugfile");
  return round;
}

// The environment block of a round: the kept variables and the round's
// settings (a later setting of a name replaces an earlier one).
std::vector<wchar_t> Block(const Round& round) {
  std::vector<std::pair<std::wstring, std::wstring>> variables;
  auto set = [&](const std::wstring& name, bool present, const std::wstring& value) {
    for (auto it = variables.begin(); it != variables.end(); ++it) {
      if (it->first == name) {
        variables.erase(it);
        break;
      }
    }
    if (present) variables.emplace_back(name, value);
  };
  for (const wchar_t* name : kKept) {
    bool present;
    std::wstring value = Variable(name, &present);
    set(name, present, value);
  }
  for (const Setting& setting : round.environment) set(setting.name, setting.present, setting.value);
  std::vector<wchar_t> block;
  for (const auto& [name, value] : variables) {
    std::wstring entry = name + L"=" + value;
    // A value holding a terminator would end the block early.
    for (wchar_t c : entry) block.push_back(c == L'\0' ? L'_' : c);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

std::string Describe(const Round& round) {
  std::string text = "instance " + std::to_string(round.instance) + (round.reachable ? "" : " (elsewhere)") + "; line:";
  for (const std::wstring& argument : round.arguments) {
    text += " [" + Narrow(argument.substr(0, 40)) + (argument.size() > 40 ? "..." : "") + "]";
  }
  text += "; environment:";
  for (const Setting& setting : round.environment) {
    if (!setting.present) {
      text += " -" + Narrow(setting.name);
    } else {
      text += " " + Narrow(setting.name) + "=[" + Narrow(setting.value.substr(0, 40)) + "]";
    }
  }
  return text;
}

// Plays one round; failures name it.
void Play(const Round& round, std::mt19937_64& random) {
  SCOPED_TRACE(Describe(round));
  skyglass_controller_options options;
  skyglass_controller_options_init(&options, round.instance);
  skyglass_controller* controller = nullptr;
  ASSERT_EQ(skyglass_controller_create(&options, &controller), SKYGLASS_OK) << skyglass_controller_last_error();

  std::wstring line = JoinArguments(round.arguments);
  std::vector<wchar_t> environment = Block(round);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION mirror = {};
  BOOL started = CreateProcessW(round.arguments[0].c_str(), line.data(), nullptr, nullptr, FALSE,
                                kCreateUnicodeEnvironment, environment.data(), nullptr, &startup, &mirror);
  if (!started) {
    ADD_FAILURE() << "the mirror did not start: " << GetLastError();
    skyglass_controller_close(controller);
    return;
  }

  DWORD code = STILL_ACTIVE;
  if (round.reachable) {
    // It takes commands (instance 0's block is the mirror's own).
    EXPECT_EQ(skyglass_controller_wait_block(controller, kAnswer), SKYGLASS_OK) << skyglass_controller_last_error();
    const int32_t commands[] = {0, 2, 3, 4, -7};
    for (int i = 0; i < 3; ++i) {
      int32_t command = commands[random() % 5];
      EXPECT_EQ(skyglass_controller_send(controller, command, static_cast<int32_t>(random() % 2000),
                                         static_cast<int32_t>(random() % 2000), kAnswer, nullptr),
                SKYGLASS_OK)
          << "command " << command << ": " << skyglass_controller_last_error();
    }
    // And ends by a Quit, or once the mutex is gone.
    if (random() % 2) {
      EXPECT_EQ(skyglass_controller_quit(controller, kAnswer, nullptr), SKYGLASS_OK)
          << skyglass_controller_last_error();
    } else {
      skyglass_controller_release_mutex(controller);
    }
    EXPECT_EQ(WaitForSingleObject(mirror.hProcess, kEnds), static_cast<DWORD>(WAIT_OBJECT_0))
        << "the mirror did not end";
  } else {
    // Elsewhere, it finds no controller and ends as without one (a mutex
    // that cannot be looked for at all takes it a few ticks).
    skyglass_controller_release_mutex(controller);
    EXPECT_EQ(WaitForSingleObject(mirror.hProcess, kEnds), static_cast<DWORD>(WAIT_OBJECT_0))
        << "the mirror did not end without its controller";
  }
  GetExitCodeProcess(mirror.hProcess, &code);
  if (code == STILL_ACTIVE) {
    TerminateProcess(mirror.hProcess, 0);
    WaitForSingleObject(mirror.hProcess, kEnds);
  } else {
    EXPECT_EQ(code, 0u) << "the mirror crashed or failed";
  }
  CloseHandle(mirror.hThread);
  CloseHandle(mirror.hProcess);
  skyglass_controller_close(controller);
}

TEST(MirrorEnvironmentTest, RandomCommandLinesAndEnvironments) {
  uint64_t seed = HostileSeed("mirror command line and environment", 18002);
  TempDir scratch;
  TempDir runtime;  // private to the user, as a runtime directory must be
  std::ofstream(scratch.Child("a-file")) << "not a directory";
  Chaos chaos(seed, scratch);
  std::mt19937_64 random(seed);
  std::wstring program = Widen(ProgramPath("skyglass"));
  std::vector<std::string> childrenBefore = ChildProcesses();  // the X server
  int rounds = 0, reachable = 0;
  for (Clock::time_point until = Clock::now() + kPlayFor; Clock::now() < until; ++rounds) {
    Round round = MakeRound(chaos, program, Widen(runtime.path()));
    reachable += round.reachable ? 1 : 0;
    Play(round, random);
    if (HasFailure()) break;
  }
  printf("%d rounds, %d of them with the controller's objects in reach\n", rounds, reachable);

  std::vector<std::string> children;
  EXPECT_TRUE(WaitUntil([&] { return (children = ChildProcesses()) == childrenBefore; }, std::chrono::seconds(10)))
      << children.size() - childrenBefore.size() << " processes left, such as " << children.back();
  const char* objects = getenv("WINLAYER_OBJECTS");
  std::vector<std::string> left;
  EXPECT_TRUE(WaitUntil([&] { return (left = NamespaceEntries(objects ? objects : "")).empty(); }))
      << left.size() << " namespace entries left, such as " << (left.empty() ? "" : left[0]);
}

}  // namespace
