#include "identity.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace winlayer {
namespace {

std::atomic<pid_t> g_processId{0};
thread_local pid_t t_threadId = 0;

// A forked child has new ids; only the forking thread lives on in it.
void ForgetIdsInChild() {
  g_processId.store(0);
  t_threadId = 0;
}

[[maybe_unused]] const int g_forkHandler = pthread_atfork(nullptr, nullptr, ForgetIdsInChild);

}  // namespace

pid_t ThisProcessId() {
  pid_t id = g_processId.load(std::memory_order_relaxed);
  if (id == 0) {
    id = getpid();
    g_processId.store(id, std::memory_order_relaxed);
  }
  return id;
}

pid_t ThisThreadId() {
  if (t_threadId == 0) t_threadId = gettid();
  return t_threadId;
}

}  // namespace winlayer
