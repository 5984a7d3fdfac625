// The mirror as its controller sees it, each figure beside a baseline
// measured in the same run:
//   no-op command round trip    against the winlayer event ping-pong
//   Move command round trip     against XMoveWindow + XSync from one client,
//                               and against a raw Xlib and POSIX program
//                               doing the same window work on a pipe's command
//   Move round trip beside 10 and 50 idle mirrors against the same alone,
//                               with the idle mirrors' CPU time; the moving
//                               mirror keeps the topmost band, and then one
//                               of the idle ones does
//   start-up to published handle against a bare Xlib program mapping a
//                               window, against the raw program's start, and
//                               with 20 other instances present against alone
//   idle wake-ups and CPU time over 10 s (and resident memory against the
//   bare program)
// Starts a private Xvfb when there is no DISPLAY. Everything runs on one CPU,
// so that the figures measure the software and not the virtual machine's
// cost of waking an idle second CPU.
#include <windows.h>

#include <X11/Xlib.h>
#include <dirent.h>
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
constexpr int kOtherInstances = 20;

std::string Directory() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string self(path, length > 0 ? static_cast<size_t>(length) : 0);
  return self.substr(0, self.rfind('/'));
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A mirror instance with its controller.
// Every process of the bench runs on CPU 0 (children inherit it). While
// this thread watches for something that comes without a signal, it moves
// to CPU 1, so that its wake-ups take no time from the process watched.
class WatchingCpu {
 public:
  WatchingCpu() {
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2) return;
    cpu_set_t other;
    CPU_ZERO(&other);
    CPU_SET(1, &other);
    moved_ = sched_setaffinity(0, sizeof other, &other) == 0;
  }
  ~WatchingCpu() {
    if (!moved_) return;
    cpu_set_t home;
    CPU_ZERO(&home);
    CPU_SET(0, &home);
    sched_setaffinity(0, sizeof home, &home);
  }
  WatchingCpu(const WatchingCpu&) = delete;
  WatchingCpu& operator=(const WatchingCpu&) = delete;

 private:
  bool moved_ = false;
};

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
    // Watched closely, since the handle is published without a signal, and
    // from another CPU where there is one: the mirror keeps the bench's CPU
    // to itself, as a program watched by a blocking read does.
    uint32_t handle = 0;
    {
      WatchingCpu watching;
      while ((handle = ReadField(controller.block(), &MirrorControlBlock::hwnd)) == 0) {
        if (bench::NowMicroseconds() - start > 5e6) return false;
        timespec pause = {0, 20000};
        nanosleep(&pause, nullptr);
      }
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
  double Start(const RawObjects& objects) {
    double start = SpawnWithPipes("bench_raw_mirror", {objects.path()}, &pid, &commands, &acknowledgements);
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

// From /proc: the times the process went to sleep (each wake-up ends in
// one; a preemption of a running thread, the nonvoluntary kind, is not a
// wake-up and is left out), CPU time in
// milliseconds, resident memory in kB. The CPU time is the scheduler's own
// account of every thread (schedstat, in nanoseconds): clock ticks charge a
// whole hundredth of a second to whichever process a tick finds running,
// too coarse for processes that wake for a few microseconds.
struct ProcessFigures {
  long switches = 0;
  double cpuMs = 0;
  long residentKb = 0;
};

ProcessFigures Figures(DWORD pid) {
  ProcessFigures figures;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    long value = 0;
    if (sscanf(line.c_str(), "voluntary_ctxt_switches: %ld", &value) == 1) figures.switches += value;
    if (sscanf(line.c_str(), "VmRSS: %ld", &value) == 1) figures.residentKb = value;
  }
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* directory = opendir(tasks.c_str())) {
    while (dirent* entry = readdir(directory)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
      long long nanoseconds = 0;
      if (schedstat >> nanoseconds) figures.cpuMs += nanoseconds / 1e6;
    }
    closedir(directory);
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

  // Idle: the mirror waits for input and ticks its watchdog once a second.
  DWORD pid = mirror.controller.mirrorProcessId();
  ProcessFigures before = Figures(pid);
  double idleStart = bench::NowMicroseconds();
  Sleep(static_cast<DWORD>(idleSeconds) * 1000);
  ProcessFigures after = Figures(pid);
  double idleTook = (bench::NowMicroseconds() - idleStart) / 1e6;

  // The same moves beside idle mirrors, all of them in the topmost band,
  // right of where the moving one goes (one that it covers and uncovers
  // repaints, which is not the band's cost), all on the one CPU; the idle
  // ones' CPU time is summed. The moving mirror, started first, keeps the
  // band; in the last row it has gone, and one of the idle ones keeps it.
  std::vector<std::unique_ptr<Instance>> idle;
  auto startIdle = [&idle](int count, int firstId, int x) {
    while (static_cast<int>(idle.size()) < count) {
      idle.push_back(std::make_unique<Instance>());
      ControllerSetup beside;
      beside.x = x;
      beside.y = 100 + static_cast<int>(idle.size()) * 10;
      beside.width = 300;
      beside.height = 200;
      if (!idle.back()->Start(firstId + static_cast<int>(idle.size()), nullptr, beside)) exit(1);
      SetLayeredWindowAttributes(idle.back()->hwnd, 0, 255, LWA_ALPHA);
    }
  };
  struct Beside {
    int count;
    double median = 0;
    double cpuMs = 0;
  };
  auto movesBeside = [&idle](Instance& moving, Beside* row) {
    // Everyone settled: the last shown mirror's restacking is done.
    for (auto& other : idle) other->RoundTrip(0, 0, 0);
    double cpuBefore = 0;
    for (auto& other : idle) cpuBefore += Figures(other->controller.mirrorProcessId()).cpuMs;
    std::vector<double> samples;
    for (int i = 0; i < kBesideMoves; ++i) samples.push_back(moving.RoundTrip(2, 100 + i % 200, 100 + i % 100));
    double cpuAfter = 0;
    for (auto& other : idle) cpuAfter += Figures(other->controller.mirrorProcessId()).cpuMs;
    row->median = bench::Median(samples);
    row->cpuMs = cpuAfter - cpuBefore;
  };
  Beside beside[] = {{0}, {10}, {50}};
  for (Beside& row : beside) {
    startIdle(row.count, 200, 960);
    movesBeside(mirror, &row);
  }
  mirror.Quit();
  Instance successor;
  if (!successor.Start(2)) return 1;
  SetLayeredWindowAttributes(successor.hwnd, 0, 255, LWA_ALPHA);
  Beside keptByIdle = {50};
  movesBeside(successor, &keptByIdle);
  successor.Quit();
  for (auto& other : idle) other->Quit();
  idle.clear();

  // Start-up alone, where each mirror takes the band, beside the bare and
  // the raw program; then with other instances present.
  pid_t barePid;
  int bareStdin;
  std::vector<double> mirrorStarts, bareStarts, crowdedStarts;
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
  startIdle(kOtherInstances, 300, 960);
  for (int i = 0; i < kStarts; ++i) {
    Instance instance;
    double took = 0;
    if (!instance.Start(120 + i, &took)) return 1;
    crowdedStarts.push_back(took);
    instance.Quit();
  }
  for (auto& other : idle) other->Quit();
  idle.clear();

  double noopMedian = bench::Median(noop), moveMedian = bench::Median(move);
  double startMedian = bench::Median(mirrorStarts) / 1000, bareMedian = bench::Median(bareStarts) / 1000;
  double crowdedMedian = bench::Median(crowdedStarts) / 1000;
  double rawMoveMedian = bench::Median(rawMoves), rawStartMedian = bench::Median(rawStarts) / 1000;
  double wakeups = (after.switches - before.switches) / idleTook;
  double cpuMs = after.cpuMs - before.cpuMs;
  const double alone = beside[0].median;
  printf("no-op command round trip       median %8.2f us   event ping-pong %8.2f us   ratio %.2f (target <= 1.3)\n",
         noopMedian, pingPong, noopMedian / pingPong);
  printf("Move command round trip        median %8.2f us   XMoveWindow+XSync %6.2f us   ratio %.2f (target <= 1.5)\n",
         moveMedian, rawMove, moveMedian / rawMove);
  printf("Move command round trip        median %8.2f us   raw Xlib+POSIX %8.2f us   ratio %.2f (target <= 1.2)\n",
         moveMedian, rawMoveMedian, moveMedian / rawMoveMedian);
  for (const Beside* row : {&beside[1], &beside[2], &keptByIdle}) {
    printf("Move beside %2d idle mirrors%s median %8.2f us   alone %8.2f us   ratio %.2f, idle mirrors' CPU %.1f ms\n",
           row->count, row == &keptByIdle ? " (one keeps the band)" : "", row->median, alone, row->median / alone,
           row->cpuMs);
  }
  printf("start-up to published handle   median %8.2f ms   raw Xlib+POSIX %7.2f ms   ratio %.2f (target <= 1.2)\n",
         startMedian, rawStartMedian, startMedian / rawStartMedian);
  printf("start-up to published handle   median %8.2f ms   bare Xlib window %7.2f ms   ratio %.2f (target <= 1.5)\n",
         startMedian, bareMedian, startMedian / bareMedian);
  printf("start-up beside %d instances   median %8.2f ms   alone %7.2f ms   ratio %.2f (target <= 1.2)\n",
         kOtherInstances, crowdedMedian, startMedian, crowdedMedian / startMedian);
  printf("idle mirror over %.0f s          %.2f wake-ups/s (target <= 1.1), CPU %.1f ms\n", idleTook, wakeups, cpuMs);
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
  bench::Report("Move command round trip beside 0 idle mirrors", bench::Figure(a, sizeof a, alone, "us"), "-", 0,
                "-");
  struct {
    const Beside& row;
    const char* what;
    const char* target;
  } besideRows[] = {{beside[1], "beside 10 idle mirrors", "<= 1.1"},
                    {beside[2], "beside 50 idle mirrors", "<= 1.2"},
                    {keptByIdle, "beside 50 idle mirrors, one of them keeping the band", "<= 1.2"}};
  for (const auto& row : besideRows) {
    char what[128];
    snprintf(what, sizeof what, "Move command round trip %s, all on one CPU", row.what);
    bench::Report(what, bench::Figure(a, sizeof a, row.row.median, "us"),
                  bench::Figure(b, sizeof b, alone, "us, the same alone"), row.row.median / alone, row.target);
    snprintf(what, sizeof what, "Idle mirrors' CPU time during %d moves %s", kBesideMoves, row.what);
    snprintf(a, sizeof a, "%.1f ms in total", row.row.cpuMs);
    bench::Report(what, a, "-", 0, "<= 50 ms");
  }
  bench::Report("Start-up to published window handle", bench::Figure(a, sizeof a, startMedian, "ms"),
                bench::Figure(b, sizeof b, bareMedian, "ms, bare Xlib window mapped"), startMedian / bareMedian,
                "<= 1.5");
  bench::Report("Start-up to published window handle", bench::Figure(a, sizeof a, startMedian, "ms"),
                bench::Figure(b, sizeof b, rawStartMedian, "ms, raw Xlib + POSIX program, same objects and window"),
                startMedian / rawStartMedian, "<= 1.2");
  char what[128];
  snprintf(what, sizeof what, "Start-up to published window handle, %d other instances present", kOtherInstances);
  bench::Report(what, bench::Figure(a, sizeof a, crowdedMedian, "ms"),
                bench::Figure(b, sizeof b, startMedian, "ms, the same alone"), crowdedMedian / startMedian, "<= 1.2");
  snprintf(a, sizeof a, "%.2f wake-ups/s, CPU %.1f ms in %.0f s", wakeups, cpuMs, idleTook);
  bench::Report("Idle mirror", a, "-", 0, "<= 1.1 wake-ups/s");
  snprintf(a, sizeof a, "%ld kB", after.residentKb);
  snprintf(b, sizeof b, "%ld kB, bare Xlib window", bareResident);
  bench::Report("Resident memory of an idle mirror", a, b, static_cast<double>(after.residentKb) / bareResident, "-");
  return 0;
}
