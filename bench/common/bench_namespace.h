// A private object namespace for one benchmark run, unless WINLAYER_OBJECTS
// names one already. It lives on /dev/shm, a tmpfs as the default namespace
// ($XDG_RUNTIME_DIR/winlayer or /dev/shm/winlayer-<uid>) is, so that the
// figures are those of a normal setup and not of a disk file system; it is
// removed when the benchmark ends.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace bench {

class PrivateObjectNamespace {
 public:
  PrivateObjectNamespace() {
    const char* given = getenv("WINLAYER_OBJECTS");
    if (given && *given) return;
    char path[] = "/dev/shm/skyglass-bench-XXXXXX";
    if (!mkdtemp(path)) {
      perror("mkdtemp /dev/shm/skyglass-bench-XXXXXX");
      exit(1);
    }
    path_ = path;
    setenv("WINLAYER_OBJECTS", path, 1);
  }
  ~PrivateObjectNamespace() {
    if (!path_.empty()) nftw(path_.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
  }
  PrivateObjectNamespace(const PrivateObjectNamespace&) = delete;
  PrivateObjectNamespace& operator=(const PrivateObjectNamespace&) = delete;

 private:
  static int Remove(const char* path, const struct stat*, int, FTW*) {
    remove(path);
    return 0;
  }
  std::string path_;
};

}  // namespace bench
