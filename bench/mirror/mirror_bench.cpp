// The mirror as its controller sees it, each figure beside a baseline
// measured in the same run:
//   no-op command round trip    against the winlayer event ping-pong
//   Move command round trip     against XMoveWindow + XSync from one client,
//                               and against a raw Xlib and POSIX program
//                               doing the same window work on a pipe's command
//   Move round trip beside 10 and 50 idle mirrors against the same alone
//   start-up to published handle against a bare Xlib program mapping a
//                               window, and against the raw program's start
//   idle wake-ups and CPU time over 10 s (and resident memory against the
//   bare program)
// Starts a private Xvfb when there is no DISPLAY. Everything runs on one CPU,
// so that the figures measure the software and not the virtual machine's
// cost of waking an idle second CPU.
#include <windows.h>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_namespace.h"
#include "bench_report.h"
#include "bench_timing.h"
#include "bench_x_baseline.h"
#include "mirror_controller.h"
#include "xvfb.h"

extern char** environ;

namespace {

constexpr int kCommands = 3000;
constexpr int kStarts = 10;
constexpr int kBesideMoves = 1000;

std::string Directory() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string self(path, length > 0 ? static_cast<size_t>(length) : 0);
  return self.substr(0, self.rfind('/'));
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A mirror instance with its controller.
struct Instance {
  MirrorController controller;
  HWND hwnd = nullptr;
  // Starts the mirror; *took receives the time from the start to the
  // published handle.
  bool Start(int id, double* took = nullptr, ControllerSetup setup = {}) {
    setup.instanceId = id;
    std::string error;
    if (!controller.CreateObjects(setup, &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
    double start = bench::NowMicroseconds();
    if (!controller.StartMirror(Wide(Directory() + "/skyglass"), true, &error) ||
        !controller.AttachBlock(5000, &error)) {
      fprintf(stderr, "the mirror did not start: %s\n", error.c_str());
      return false;
    }
    // Watched closely: the handle is published without a signal.
    uint32_t handle = 0;
    while ((handle = ReadField(controller.block(), &MirrorControlBlock::hwnd)) == 0) {
      if (bench::NowMicroseconds() - start > 5e6) return false;
      timespec pause = {0, 20000};
      nanosleep(&pause, nullptr);
    }
    if (took) *took = bench::NowMicroseconds() - start;
    hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(handle));
    return true;
  }
  double RoundTrip(int32_t command, int32_t param1, int32_t param2) {
    double microseconds = 0;
    std::string error;
    if (!controller.Send(command, param1, param2, 5000, &microseconds, &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      exit(1);
    }
    return microseconds;
  }
  void Quit() {
    RoundTrip(static_cast<int32_t>(MirrorCommand::Quit), 0, 0);
    DWORD code;
    controller.WaitForExit(5000, &code);
  }
};

// The event ping-pong benchmark's median, run as it is.
double EventPingPong() {
  FILE* output = popen((Directory() + "/bench_event_pingpong").c_str(), "r");
  if (!output) return 0;
  char line[256];
  double median = 0;
  while (fgets(line, sizeof line, output)) {
    if (strncmp(line, "event ping-pong", 15) == 0) sscanf(strstr(line, "median") + 6, "%lf", &median);
  }
  pclose(output);
  return median;
}

// Starts a program of this build with pipes on its standard input and
// output, giving this side's ends; returns the time it was started at.
double SpawnWithPipes(const char* name, std::vector<std::string> arguments, pid_t* pid, int* input, int* output) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string path = Directory() + "/" + name;
  arguments.insert(arguments.begin(), path);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  double start = bench::NowMicroseconds();
  if (posix_spawn(pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) exit(1);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  *input = in[1];
  *output = out[0];
  return start;
}

// A bare Xlib program: its start-up time until the window is mapped; it
// stays running (for its memory) until `stdinFd` is closed.
double StartBareWindow(pid_t* pid, int* stdinFd) {
  int output = -1;
  double start = SpawnWithPipes("bench_bare_window", {}, pid, stdinFd, &output);
  char buffer[16];
  if (read(output, buffer, sizeof buffer) <= 0) exit(1);
  double took = bench::NowMicroseconds() - start;
  close(output);
  return took;
}

// The raw program's objects: the files and FIFOs it opens, held with a
// shared lock as the controller holds the mirror's objects.
class RawObjects {
 public:
  RawObjects() {
    char path[] = "/dev/shm/skyglass-raw-XXXXXX";
    if (!mkdtemp(path)) exit(1);
    path_ = path;
    for (const char* name : {"section", "new-command", "ready-for-command"}) {
      std::string file = path_ + "/" + name;
      int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ftruncate(fd, 8192) != 0 || flock(fd, LOCK_SH) != 0) exit(1);
      held_.push_back(fd);
      mkfifo((file + ".door").c_str(), 0600);
    }
  }
  ~RawObjects() {
    for (int fd : held_) close(fd);
    for (const char* name : {"section", "new-command", "ready-for-command"}) {
      unlink((path_ + "/" + name).c_str());
      unlink((path_ + "/" + name + ".door").c_str());
    }
    unlink((path_ + "/.lock").c_str());
    rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<int> held_;
};

// The raw program, started; its start-up time until its window is mapped.
struct RawMirror {
  pid_t pid = 0;
  int commands = -1, acknowledgements = -1;
  double Start(const RawObjects& objects, bool idle = false) {
    std::vector<std::string> arguments = {objects.path()};
    if (idle) arguments.push_back("idle");
    double start = SpawnWithPipes("bench_raw_mirror", arguments, &pid, &commands, &acknowledgements);
    char buffer[7];
    if (read(acknowledgements, buffer, sizeof buffer) != 7) exit(1);
    return bench::NowMicroseconds() - start;
  }
  double Move(int32_t x, int32_t y) {
    int32_t place[2] = {x, y};
    char ack;
    double start = bench::NowMicroseconds();
    if (write(commands, place, sizeof place) != sizeof place || read(acknowledgements, &ack, 1) != 1) exit(1);
    return bench::NowMicroseconds() - start;
  }
  void Stop() {
    close(commands);
    close(acknowledgements);
    waitpid(pid, nullptr, 0);
  }
};

// From /proc: context switches (every wake-up is one), CPU time in clock
// ticks, resident memory in kB.
struct ProcessFigures {
  long switches = 0;
  long ticks = 0;
  long residentKb = 0;
};

ProcessFigures Figures(DWORD pid) {
  ProcessFigures figures;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    long value = 0;
    if (sscanf(line.c_str(), "voluntary_ctxt_switches: %ld", &value) == 1) figures.switches += value;
    if (sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %ld", &value) == 1) figures.switches += value;
    if (sscanf(line.c_str(), "VmRSS: %ld", &value) == 1) figures.residentKb = value;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) figures.ticks += std::stol(field);
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  int idleSeconds = argc > 1 ? atoi(argv[1]) : 10;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  sched_setaffinity(0, sizeof one, &one);
  bench::PrivateObjectNamespace objects;
  std::unique_ptr<testing_support::ScopedXvfbDisplay> xvfb;
  if (!getenv("DISPLAY") || !*getenv("DISPLAY")) {
    xvfb = std::make_unique<testing_support::ScopedXvfbDisplay>();
    if (xvfb->server().display().empty()) {
      fprintf(stderr, "no display, and Xvfb did not start: %s\n", xvfb->server().error().c_str());
      return 1;
    }
  }

  double pingPong = EventPingPong();
  double rawMove = bench::RawMoveRoundTrip(640, 480, kCommands);

  RawObjects rawObjects;
  std::vector<double> rawMoves, rawStarts;
  {
    RawMirror raw;
    raw.Start(rawObjects);
    for (int i = 0; i < kCommands; ++i) rawMoves.push_back(raw.Move(100 + i % 200, 100 + i % 100));
    raw.Stop();
  }

  Instance mirror;
  if (!mirror.Start(1)) return 1;
  SetLayeredWindowAttributes(mirror.hwnd, 0, 255, LWA_ALPHA);
  std::vector<double> noop, move;
  for (int i = 0; i < kCommands; ++i) noop.push_back(mirror.RoundTrip(0, 0, 0));
  for (int i = 0; i < kCommands; ++i) move.push_back(mirror.RoundTrip(2, 100 + i % 200, 100 + i % 100));


  long ticksPerSecond = sysconf(_SC_CLK_TCK);
  // Idle: the mirror waits for input and ticks its watchdog once a second.
  DWORD pid = mirror.controller.mirrorProcessId();
  ProcessFigures before = Figures(pid);
  double idleStart = bench::NowMicroseconds();
  Sleep(static_cast<DWORD>(idleSeconds) * 1000);
  ProcessFigures after = Figures(pid);
  double idleTook = (bench::NowMicroseconds() - idleStart) / 1e6;

  // The same moves beside idle mirrors, all of them in the topmost band,
  // right of where the moving one goes (one that it covers and uncovers
  // repaints, which is not the band's cost); the idle ones' CPU time is
  // summed. Each count twice: with the idle mirrors on the one CPU of the
  // rest, where each one's wake-up for the server's structure event comes
  // before the moving mirror's reply, and free to run on any CPU.
  const int kBeside[] = {0, 10, 50};
  double besideMedian[2][3] = {};
  double besideCpuMs[2][3] = {};
  std::vector<std::unique_ptr<Instance>> idle;
  cpu_set_t any;
  CPU_ZERO(&any);
  for (int cpu = 0; cpu < CPU_SETSIZE && cpu < sysconf(_SC_NPROCESSORS_ONLN); ++cpu) CPU_SET(cpu, &any);
  for (int k = 0; k < 3; ++k) {
    while (static_cast<int>(idle.size()) < kBeside[k]) {
      idle.push_back(std::make_unique<Instance>());
      ControllerSetup beside;
      beside.x = 960;
      beside.y = 100 + static_cast<int>(idle.size()) * 10;
      beside.width = 300;
      beside.height = 200;
      if (!idle.back()->Start(200 + static_cast<int>(idle.size()), nullptr, beside)) return 1;
      SetLayeredWindowAttributes(idle.back()->hwnd, 0, 255, LWA_ALPHA);
    }
    for (int spread = 0; spread < 2; ++spread) {
      for (auto& other : idle) {
        sched_setaffinity(static_cast<pid_t>(other->controller.mirrorProcessId()), sizeof one, spread ? &any : &one);
      }
      // Everyone settled: the last shown mirror's restacking is done.
      for (auto& other : idle) other->RoundTrip(0, 0, 0);
      long before = 0;
      for (auto& other : idle) before += Figures(other->controller.mirrorProcessId()).ticks;
      std::vector<double> samples;
      for (int i = 0; i < kBesideMoves; ++i) samples.push_back(mirror.RoundTrip(2, 100 + i % 200, 100 + i % 100));
      long after = 0;
      for (auto& other : idle) after += Figures(other->controller.mirrorProcessId()).ticks;
      besideMedian[spread][k] = bench::Median(samples);
      besideCpuMs[spread][k] = 1000.0 * (after - before) / ticksPerSecond;
    }
  }
  for (auto& other : idle) other->Quit();
  idle.clear();

  // The floor of that cost: the same moves beside raw Xlib programs that
  // watch the root's structure events and read them, on the same one CPU.
  double rawBesideMedian[3] = {besideMedian[0][0], 0, 0};
  std::vector<RawMirror> listeners;
  for (int k = 1; k < 3; ++k) {
    while (static_cast<int>(listeners.size()) < kBeside[k]) {
      listeners.emplace_back();
      listeners.back().Start(rawObjects, true);
    }
    std::vector<double> samples;
    for (int i = 0; i < kBesideMoves; ++i) samples.push_back(mirror.RoundTrip(2, 100 + i % 200, 100 + i % 100));
    rawBesideMedian[k] = bench::Median(samples);
  }
  for (RawMirror& listener : listeners) listener.Stop();
  mirror.Quit();

  pid_t barePid;
  int bareStdin;
  std::vector<double> mirrorStarts, bareStarts;
  long bareResident = 0;
  for (int i = 0; i < kStarts; ++i) {
    bareStarts.push_back(StartBareWindow(&barePid, &bareStdin));
    if (i == 0) bareResident = Figures(static_cast<DWORD>(barePid)).residentKb;
    close(bareStdin);
    waitpid(barePid, nullptr, 0);

    RawMirror raw;
    rawStarts.push_back(raw.Start(rawObjects));
    raw.Stop();

    Instance instance;
    double took = 0;
    if (!instance.Start(100 + i, &took)) return 1;
    mirrorStarts.push_back(took);
    instance.Quit();
  }

  double noopMedian = bench::Median(noop), moveMedian = bench::Median(move);
  double startMedian = bench::Median(mirrorStarts) / 1000, bareMedian = bench::Median(bareStarts) / 1000;
  double rawMoveMedian = bench::Median(rawMoves), rawStartMedian = bench::Median(rawStarts) / 1000;
  double wakeups = (after.switches - before.switches) / idleTook;
  double cpuMs = 1000.0 * (after.ticks - before.ticks) / ticksPerSecond;
  printf("no-op command round trip       median %8.2f us   event ping-pong %8.2f us   ratio %.2f (target <= 1.3)\n",
         noopMedian, pingPong, noopMedian / pingPong);
  printf("Move command round trip        median %8.2f us   XMoveWindow+XSync %6.2f us   ratio %.2f (target <= 1.5)\n",
         moveMedian, rawMove, moveMedian / rawMove);
  printf("Move command round trip        median %8.2f us   raw Xlib+POSIX %8.2f us   ratio %.2f (target <= 1.2)\n",
         moveMedian, rawMoveMedian, moveMedian / rawMoveMedian);
  for (int spread = 0; spread < 2; ++spread) {
    for (int k = 1; k < 3; ++k) {
      printf("Move beside %2d idle mirrors%s median %8.2f us   alone %8.2f us   ratio %.2f, idle mirrors' CPU %.0f ms\n",
             kBeside[k], spread ? " (any CPU)" : " (one CPU)", besideMedian[spread][k], besideMedian[spread][0],
             besideMedian[spread][k] / besideMedian[spread][0], besideCpuMs[spread][k]);
    }
  }
  for (int k = 1; k < 3; ++k) {
    printf("Move beside %2d raw listeners (one CPU) median %8.2f us   alone %8.2f us   ratio %.2f\n", kBeside[k],
           rawBesideMedian[k], besideMedian[0][0], rawBesideMedian[k] / besideMedian[0][0]);
  }
  printf("start-up to published handle   median %8.2f ms   raw Xlib+POSIX %7.2f ms   ratio %.2f (target <= 1.2)\n",
         startMedian, rawStartMedian, startMedian / rawStartMedian);
  printf("start-up to published handle   median %8.2f ms   bare Xlib window %7.2f ms   ratio %.2f (target <= 1.5)\n",
         startMedian, bareMedian, startMedian / bareMedian);
  printf("idle mirror over %.0f s          %.2f wake-ups/s (target <= 1.1), CPU %.0f ms\n", idleTook, wakeups, cpuMs);
  printf("resident memory, idle          mirror %ld kB   bare Xlib window %ld kB   ratio %.2f\n", after.residentKb,
         bareResident, static_cast<double>(after.residentKb) / bareResident);

  char a[64], b[96];
  bench::Report("No-op command round trip", bench::Figure(a, sizeof a, noopMedian, "us"),
                bench::Figure(b, sizeof b, pingPong, "us, event ping-pong"), noopMedian / pingPong, "<= 1.3");
  bench::Report("Move command round trip", bench::Figure(a, sizeof a, moveMedian, "us"),
                bench::Figure(b, sizeof b, rawMove, "us, XMoveWindow + XSync"), moveMedian / rawMove, "<= 1.5");
  bench::Report("Move command round trip", bench::Figure(a, sizeof a, moveMedian, "us"),
                bench::Figure(b, sizeof b, rawMoveMedian, "us, raw Xlib + POSIX program, same window work"),
                moveMedian / rawMoveMedian, "<= 1.2");
  const char* besideTargets[] = {"-", "<= 1.2", "<= 1.5"};
  for (int spread = 0; spread < 2; ++spread) {
    for (int k = 0; k < 3; ++k) {
      char what[128];
      snprintf(what, sizeof what, "Move command round trip beside %d idle mirrors%s", kBeside[k],
               k == 0 ? "" : spread ? ", these on any CPU" : ", all on one CPU");
      if (k == 0) {
        if (spread == 0) bench::Report(what, bench::Figure(a, sizeof a, besideMedian[0][0], "us"), "-", 0, "-");
        continue;
      }
      snprintf(a, sizeof a, besideMedian[spread][k] >= 100 ? "%.0f us, idle CPU %.0f ms" : "%.2f us, idle CPU %.0f ms",
               besideMedian[spread][k], besideCpuMs[spread][k]);
      bench::Report(what, a, bench::Figure(b, sizeof b, besideMedian[spread][0], "us, the same alone"),
                    besideMedian[spread][k] / besideMedian[spread][0], besideTargets[k]);
    }
  }
  for (int k = 1; k < 3; ++k) {
    char what[128];
    snprintf(what, sizeof what, "Move command round trip beside %d raw Xlib programs reading the root's events, one CPU",
             kBeside[k]);
    bench::Report(what, bench::Figure(a, sizeof a, rawBesideMedian[k], "us"),
                  bench::Figure(b, sizeof b, besideMedian[0][0], "us, the same alone"),
                  rawBesideMedian[k] / besideMedian[0][0], "-");
  }
  bench::Report("Start-up to published window handle", bench::Figure(a, sizeof a, startMedian, "ms"),
                bench::Figure(b, sizeof b, bareMedian, "ms, bare Xlib window mapped"), startMedian / bareMedian,
                "<= 1.5");
  bench::Report("Start-up to published window handle", bench::Figure(a, sizeof a, startMedian, "ms"),
                bench::Figure(b, sizeof b, rawStartMedian, "ms, raw Xlib + POSIX program, same objects and window"),
                startMedian / rawStartMedian, "<= 1.2");
  snprintf(a, sizeof a, "%.2f wake-ups/s, CPU %.0f ms in %.0f s", wakeups, cpuMs, idleTook);
  bench::Report("Idle mirror", a, "-", 0, "<= 1.1 wake-ups/s");
  snprintf(a, sizeof a, "%ld kB", after.residentKb);
  snprintf(b, sizeof b, "%ld kB, bare Xlib window", bareResident);
  bench::Report("Resident memory of an idle mirror", a, b, static_cast<double>(after.residentKb) / bareResident, "-");
  return 0;
}
