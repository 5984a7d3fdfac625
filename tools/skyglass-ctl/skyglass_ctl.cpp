// skyglass-ctl: the controlling process of a mirror instance, for people and
// tests. It creates the instance's objects, holds the single-instance mutex
// while it runs, starts the mirror and sends it acknowledged commands.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "skyglass/controller.h"
#include "text.h"

namespace {

// The commands are listed here, in kCommands and in Session::Run; a new one needs its place in all
// three. The default times are repeated as well: 2000 stands in Settings, 5000 in Run.
const char kHelp[] =
    "Usage: skyglass-ctl [options] [command ...]\n"
    "\n"
    "Creates the objects of one mirror instance (its section for a non-zero id,\n"
    "its two auto-reset events), holds the single-instance mutex while it runs,\n"
    "starts the mirror and sends it commands. Commands come from the arguments,\n"
    "or, when there are none, one per line from standard input.\n"
    "\n"
    "Options:\n"
    "  --id N             instance id (default 0)\n"
    "  --mirror PATH      the mirror executable (default: skyglass beside this program)\n"
    "  --no-start         do not start the mirror; talk to one that runs\n"
    "  --nodebugfile      start the mirror with /nodebugfile\n"
    "  --rect X,Y,W,H     initial rectangle of a non-zero instance (default 300,300,640,480)\n"
    "  --section-size N   size in bytes of a non-zero instance's section (default 32)\n"
    "  --timeout MS       how long a command waits for its acknowledgement (default 2000)\n"
    "  --help             this text\n"
    "\n"
    "Commands:\n"
    "  move X Y           move the window\n"
    "  resize W H         give the window a new outer size\n"
    "  show [N]           show the window (N is param1; its first byte decides; default 1)\n"
    "  hide               hide the window\n"
    "  raw CODE P1 P2     any command code with its two parameters\n"
    "  quit               end the mirror (acknowledged before it exits)\n"
    "  layer [ALPHA]      give the published window its layering, as the product's\n"
    "                     controller does to make it visible (alpha 0-255, default 255)\n"
    "  dump               print the control block\n"
    "  wait-hwnd [MS]     wait until the window handle is published (default 5000 ms)\n"
    "  wait-exit [MS]     wait until the mirror ends and print its exit code (default 5000 ms)\n"
    "  release-mutex      close the single-instance mutex (the mirror's watchdog then ends it)\n"
    "  sleep MS           wait\n"
    "\n"
    "Each command prints its round-trip time and the block. A failure (no\n"
    "acknowledgement in time, a mirror that cannot be started, a missing object)\n"
    "is one line on standard error and exit status 1; bad usage is status 2.\n";

// Lets Settings initialize its member in place, so the library's own defaults are there before
// main applies any option.
skyglass_controller_options DefaultOptions() {
  skyglass_controller_options options;
  skyglass_controller_options_init(&options, 0);
  return options;
}

// What the command line decided. main fills it in completely, then Session takes a copy, so later
// changes to main's own would have no effect.
struct Settings {
  skyglass_controller_options options = DefaultOptions();
  std::wstring mirror;
  bool start = true;
  bool noDebugFile = false;
  DWORD timeoutMs = 2000;
};

std::wstring DefaultMirrorPath() {
  wchar_t self[4096];
  DWORD length = GetModuleFileNameW(nullptr, self, 4096);
  std::wstring path(self, length < 4096 ? length : 0);
  size_t slash = path.find_last_of(L"/\\");
  std::wstring directory = slash == std::wstring::npos ? L"." : path.substr(0, slash + 1);
  // Beside this program, with the same extension (".exe" on Windows).
  std::wstring extension = path.size() >= 4 && _wcsicmp(path.c_str() + path.size() - 4, L".exe") == 0 ? L".exe" : L"";
  return directory + L"skyglass" + extension;
}

// Accepts a decimal number that takes up the whole text and lies within low and high; *value is
// written only on success. A number too long for long long is clamped by strtoll to the end of its
// range, which the narrower ranges of the callers then refuse.
bool ParseInt(const std::string& text, long long low, long long high, long long* value) {
  // Without this, an empty text would pass as 0, since strtoll stops at once on the terminator.
  if (text.empty()) return false;
  char* end = nullptr;
  long long parsed = strtoll(text.c_str(), &end, 10);
  // "12x" fails here because parsing stopped at the x.
  if (*end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

bool ParseInt32(const std::string& text, int32_t* value) {
  long long parsed;
  if (!ParseInt(text, INT32_MIN, INT32_MAX, &parsed)) return false;
  *value = static_cast<int32_t>(parsed);
  return true;
}

// The number of arguments each command takes, and how many may be left out.
struct CommandShape {
  // `arguments` counts the optional ones too, and those come last: {"show", 1, 1} takes one number
  // or none.
  const char* name;
  size_t arguments;
  size_t optional;
};
const CommandShape kCommands[] = {
    {"move", 2, 0},      {"resize", 2, 0},    {"show", 1, 1},      {"hide", 0, 0},
    {"raw", 3, 0},       {"quit", 0, 0},      {"dump", 0, 0},      {"wait-hwnd", 1, 1},
    {"wait-exit", 1, 1}, {"release-mutex", 0, 0}, {"sleep", 1, 0},     {"layer", 1, 1},
};

const CommandShape* FindCommand(const std::string& name) {
  for (const CommandShape& shape : kCommands) {
    if (name == shape.name) return &shape;
  }
  return nullptr;
}

// Tells whether a word looks like a number, not whether it fits a parameter: 5000000000 passes
// here and is refused later by Session::Run.
bool IsNumber(const std::string& text) {
  long long ignored;
  return ParseInt(text, INT64_MIN, INT64_MAX, &ignored);
}

// Splits the arguments into commands, each with the words it takes.
bool SplitCommands(const std::vector<std::string>& words, std::vector<std::vector<std::string>>* commands,
                   std::string* error) {
  size_t i = 0;
  while (i < words.size()) {
    const CommandShape* shape = FindCommand(words[i]);
    if (!shape) {
      *error = "unknown command '" + words[i] + "'";
      return false;
    }
    std::vector<std::string> command = {words[i++]};
    size_t required = shape->arguments - shape->optional;
    for (size_t k = 0; k < shape->arguments && i < words.size(); ++k) {
      // Only an optional argument is checked before it is taken. "show hide" therefore becomes two
      // commands, while "move hide 5" takes "hide" as its X and fails when it is run.
      if (k >= required && !IsNumber(words[i])) break;
      command.push_back(words[i++]);
    }
    // Reached when the words run out: "move 5" has one argument where two are required.
    if (command.size() - 1 < required) {
      *error = "'" + command[0] + "' needs " + std::to_string(required) + " argument(s)";
      return false;
    }
    commands->push_back(command);
  }
  return true;
}

// The library's status: true on success, otherwise its text in *error.
bool Succeeded(skyglass_status status, std::string* error) {
  if (status == SKYGLASS_OK) return true;
  *error = skyglass_controller_last_error();
  return false;
}

// Owns one library controller and runs commands through it. Begin has to succeed before Run is
// called. Copying is disabled because two copies would close the same controller.
class Session {
 public:
  explicit Session(Settings settings) : settings_(std::move(settings)) {}
  // Also runs after a failed Begin, when controller_ may still be null.
  ~Session() { skyglass_controller_close(controller_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool Begin(std::string* error) {
    if (!Succeeded(skyglass_controller_create(&settings_.options, &controller_), error)) return false;
    if (settings_.start) {
      // The path is kept wide, as GetModuleFileNameW delivers it, and turned back into UTF-8 for
      // the library's char interface.
      std::string path = WideToUtf8(settings_.mirror);
      uint32_t flags = settings_.noDebugFile ? SKYGLASS_START_NO_DEBUG_FILE : 0;
      if (!Succeeded(skyglass_controller_start_mirror(controller_, path.c_str(), flags), error)) return false;
      uint32_t pid = 0;
      skyglass_controller_process_id(controller_, &pid);
      printf("started %s (pid %lu) for instance %d\n", path.c_str(), static_cast<unsigned long>(pid),
             settings_.options.instance_id);
      // Flushed at once, as after every line printed here, so that a reader at the other end of a
      // pipe sees it while the program goes on.
      fflush(stdout);
    }
    // Needed with --no-start as well, since commands go through the block. The 5000 ms are fixed;
    // --timeout applies only to commands sent later.
    return Succeeded(skyglass_controller_wait_block(controller_, 5000), error);
  }

  // Runs one command; false with a message when it failed.
  bool Run(const std::vector<std::string>& words, std::string* error) {
    // The words come from SplitCommands, so the name is known and the required arguments are
    // present. The lines below rely on that when they index `values` without a check.
    const std::string& name = words[0];
    std::vector<int32_t> values;
    // All arguments are converted before anything is sent, so "move 5 x" leaves the mirror alone.
    for (size_t i = 1; i < words.size(); ++i) {
      int32_t value;
      if (!ParseInt32(words[i], &value)) {
        *error = "'" + words[i] + "' is not a 32-bit number";
        return false;
      }
      values.push_back(value);
    }
    // Supplies the default for an argument that was left out: "show" alone sends 1.
    auto value = [&](size_t index, int32_t fallback) { return index < values.size() ? values[index] : fallback; };
    // The first argument is the command code: "move 10 20" sends code 2 with parameters 10 and 20.
    // Show and hide share code 4 and differ in param1.
    if (name == "move") return Send(2, values[0], values[1], words, error);
    if (name == "resize") return Send(3, values[0], values[1], words, error);
    if (name == "show") return Send(4, value(0, 1), 0, words, error);
    if (name == "hide") return Send(4, 0, 0, words, error);
    if (name == "raw") return Send(values[0], values[1], values[2], words, error);
    if (name == "quit") return Send(1, 0, 0, words, error);
    // Sends nothing; it only reads the block.
    if (name == "dump") {
      Print("dump", "");
      return true;
    }
    if (name == "layer") {
      int32_t alpha = value(0, 255);
      // Checked before the cast to BYTE, which would turn 256 into 0.
      if (alpha < 0 || alpha > 255) {
        *error = "the alpha of 'layer' is 0 to 255";
        return false;
      }
      // Layering is not a command to the mirror: this process applies it to the window whose
      // handle the block holds. The handle has to be published by then, so a script puts wait-hwnd
      // before layer.
      skyglass_block block = {};
      if (!Succeeded(skyglass_controller_read_block(controller_, &block), error)) return false;
      // The block holds the handle in 32 bits, widened here to the size of a pointer.
      HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(block.hwnd));
      if (!SetLayeredWindowAttributes(window, 0, static_cast<BYTE>(alpha), LWA_ALPHA)) {
        *error = "giving the window its layering failed (error " + std::to_string(GetLastError()) + ")";
        return false;
      }
      Print(Join(words), "");
      return true;
    }
    if (name == "wait-hwnd") {
      // The handle itself is not asked for, because Print shows it with the rest of the block.
      if (!Succeeded(skyglass_controller_wait_window(controller_, static_cast<uint32_t>(value(0, 5000)), nullptr),
                     error)) {
        return false;
      }
      Print("wait-hwnd", "");
      return true;
    }
    if (name == "wait-exit") {
      uint32_t code = 0;
      if (!Succeeded(skyglass_controller_wait_exit(controller_, static_cast<uint32_t>(value(0, 5000)), &code), error)) {
        return false;
      }
      // The mirror's exit code is only printed; it does not become this program's exit status.
      printf("mirror exited with code %lu\n", static_cast<unsigned long>(code));
      fflush(stdout);
      return true;
    }
    if (name == "release-mutex") {
      if (!Succeeded(skyglass_controller_release_mutex(controller_), error)) return false;
      printf("released the single-instance mutex\n");
      fflush(stdout);
      return true;
    }
    if (name == "sleep") {
      // A negative number would become a huge DWORD, so it counts as 0.
      Sleep(static_cast<DWORD>(value(0, 0) < 0 ? 0 : value(0, 0)));
      return true;
    }
    *error = "unknown command '" + name + "'";
    return false;
  }

 private:
  bool Send(int32_t command, int32_t param1, int32_t param2, const std::vector<std::string>& words,
            std::string* error) {
    uint64_t nanoseconds = 0;
    // A failure gets the command's own words in front, which shows where a longer list stopped:
    // 'move 10 20': and then the library's text.
    if (!Succeeded(skyglass_controller_send(controller_, command, param1, param2, settings_.timeoutMs, &nanoseconds),
                   error)) {
      *error = "'" + Join(words) + "': " + *error;
      return false;
    }
    char timing[64];
    // 1234567 nanoseconds print as 1.235 ms.
    snprintf(timing, sizeof timing, ": acknowledged in %.3f ms", static_cast<double>(nanoseconds) / 1e6);
    Print(Join(words), timing);
    return true;
  }

  void Print(const std::string& what, const std::string& detail) {
    skyglass_block block = {};
    // Read afresh for each line, so after a sent command it shows the block as it stands once the
    // acknowledgement is in.
    skyglass_controller_read_block(controller_, &block);
    printf("%s%s | x=%d y=%d width=%d height=%d hwnd=0x%08X command=%d param1=%d param2=%d\n", what.c_str(),
           detail.c_str(), block.x, block.y, block.width, block.height, block.hwnd, block.command, block.param1,
           block.param2);
    fflush(stdout);
  }

  static std::string Join(const std::vector<std::string>& words) {
    std::string joined;
    for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
    return joined;
  }

  Settings settings_;
  skyglass_controller* controller_ = nullptr;
};

// Returns the exit status for bad usage, so that main can report and leave in one statement.
int Usage(const std::string& message) {
  fprintf(stderr, "skyglass-ctl: %s (see --help)\n", message.c_str());
  return 2;
}

}  // namespace

// Options are recognized anywhere, also after commands, because the loop looks at every argument
// and merely collects the words. Nothing is created or started until all of them have been read.
int main(int argc, char** argv) {
  Settings settings;
  settings.mirror = DefaultMirrorPath();
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Advances the loop's own index, so the value is not looked at again as an argument; false
    // when the option is the last one.
    auto next = [&](std::string* value) {
      if (i + 1 >= argc) return false;
      *value = argv[++i];
      return true;
    };
    std::string value;
    if (arg == "--help" || arg == "-h") {
      fputs(kHelp, stdout);
      return 0;
    } else if (arg == "--id") {
      if (!next(&value) || !ParseInt32(value, &settings.options.instance_id)) return Usage("--id needs a 32-bit number");
    } else if (arg == "--mirror") {
      if (!next(&value)) return Usage("--mirror needs a path");
      settings.mirror = Utf8ToWide(value);
    } else if (arg == "--no-start") {
      settings.start = false;
    } else if (arg == "--nodebugfile") {
      settings.noDebugFile = true;
    } else if (arg == "--rect") {
      // In the order of the option's parts, so that the count of parts read so far selects the
      // field to fill.
      int32_t* fields[] = {&settings.options.x, &settings.options.y, &settings.options.width,
                           &settings.options.height};
      if (!next(&value)) return Usage("--rect needs X,Y,W,H");
      std::stringstream parts(value);
      std::string part;
      size_t count = 0;
      while (std::getline(parts, part, ',')) {
        // The count is tested first, which keeps a fifth part from indexing past the array. An
        // empty part, as in 1,,3,4, fails in ParseInt32.
        if (count >= 4 || !ParseInt32(part, fields[count])) return Usage("--rect needs X,Y,W,H");
        ++count;
      }
      // Catches too few parts: 1,2,3 ends the loop with a count of 3.
      if (count != 4) return Usage("--rect needs X,Y,W,H");
    } else if (arg == "--section-size") {
      long long size;
      if (!next(&value) || !ParseInt(value, 1, 0x7FFFFFFF, &size)) return Usage("--section-size needs a size");
      settings.options.section_size = static_cast<uint32_t>(size);
    } else if (arg == "--timeout") {
      long long timeout;
      // The upper bound stays below 0xFFFFFFFF, which Windows waits take as endless.
      if (!next(&value) || !ParseInt(value, 0, 0x7FFFFFFF, &timeout)) return Usage("--timeout needs milliseconds");
      settings.timeoutMs = static_cast<DWORD>(timeout);
    } else if (arg.size() > 1 && arg[0] == '-' && !IsNumber(arg)) {
      // Negative numbers do not come here: in "move -5 10" the -5 joins the words below.
      return Usage("unknown option '" + arg + "'");
    } else {
      words.push_back(arg);
    }
  }

  std::vector<std::vector<std::string>> commands;
  std::string error;
  // The whole list is split before the session exists, so a misspelled last command starts no
  // mirror and runs none of the commands before it.
  if (!SplitCommands(words, &commands, &error)) return Usage(error);

  // Lives until main returns, so the controller stays open between commands and while standard
  // input is read.
  Session session(settings);
  if (!session.Begin(&error)) {
    fprintf(stderr, "skyglass-ctl: %s\n", error.c_str());
    return 1;
  }
  // The first failure ends the program with status 1, and the commands after it are not run.
  auto run = [&](const std::vector<std::string>& command) {
    if (session.Run(command, &error)) return true;
    fprintf(stderr, "skyglass-ctl: %s\n", error.c_str());
    return false;
  };
  // With commands among the arguments, standard input is not read.
  if (!words.empty()) {
    for (const auto& command : commands) {
      if (!run(command)) return 1;
    }
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<std::string> lineWords;
    std::stringstream split(line);
    // Splits at any white space, so a carriage return at the end of a line drops out.
    for (std::string word; split >> word;) lineWords.push_back(word);
    // The test for an empty line has to come first, as it protects the index. Lines starting with
    // # are comments.
    if (lineWords.empty() || lineWords[0][0] == '#') continue;
    std::vector<std::vector<std::string>> lineCommands;
    // A line may hold several commands and is split as a whole before its first one runs. Earlier
    // lines have already taken effect by now, and a bad line gives status 1 here, not the 2 of a
    // bad argument list.
    if (!SplitCommands(lineWords, &lineCommands, &error)) {
      fprintf(stderr, "skyglass-ctl: %s\n", error.c_str());
      return 1;
    }
    for (const auto& command : lineCommands) {
      if (!run(command)) return 1;
    }
  }
  // The end of input sends no quit to the mirror; all that follows is the closing of the session.
  return 0;
}
