// Files and mailslots.
//
// A mailslot is an entry of the object namespace (objects.h) whose server
// holds the entry's lock and listens on the Unix seqpacket socket in it:
// every client connects to that socket, and each write is one record on the
// client's own connection; the server takes the records of all connections
// in the order they were written. Unlike datagrams sent to one socket, whose
// queue the system caps at a handful of messages (net.unix.max_dgram_qlen),
// each connection holds as much as its writer's send buffer. Clients follow
// CreateFileW's sharing rules among each other (TakeShares).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "handles.h"
#include "objects.h"
#include "paths.h"
#include "posix_call.h"
#include "text.h"

namespace winlayer {
namespace {

constexpr char kMailslotDirectory[] = "mailslot";
constexpr char kMailslotSocket[] = "socket";
constexpr size_t kMaxMailslotFileName = 72;  // keeps the socket address within sun_path
// What a mailslot holds for one client before that client's writes fail.
// Windows keeps a mailslot's messages in memory for its server and documents
// no limit, and a write never waits for the reader. Here a client's share is
// its connection's send buffer, asked for at 1 MiB (the system caps it at
// net.core.wmem_max): some thousands of log lines, so that a server that
// falls behind loses nothing of an ordinary burst. A write that does not fit
// fails at once with ERROR_NOT_ENOUGH_QUOTA: a full or stopped server costs
// its writers nothing.
constexpr int kMailslotQuotaBytes = 1 << 20;
// Every message travels behind a header: a mark byte, so that a record is
// never empty and a read of 0 bytes always means that the client has gone,
// then the moment of the write (CLOCK_MONOTONIC, in nanoseconds, which all
// processes share), so that the server reads the messages of all its
// clients in the order they were written, as Windows queues them.
constexpr char kMessageMark = 'M';
constexpr size_t kMessageHeaderSize = 1 + sizeof(uint64_t);
// A server out of descriptors leaves new clients queued on the listening
// socket, which stays readable, and stops trying to take them on until a
// client of its own goes or this long has passed: a wait on the socket
// would otherwise wake at once, for ever.
constexpr int64_t kAcceptPauseNs = 250 * 1000000LL;

uint64_t MonotonicNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

class FileObject : public HandleObject {
 public:
  FileObject(int fd, ACCESS_MASK access, bool owned) : HandleObject(HandleKind::File, access), fd_(fd), owned_(owned) {}
  ~FileObject() override {
    if (owned_) close(fd_);
  }
  int fd() const { return fd_; }
  int Descriptor() const override { return fd_; }

 private:
  int fd_;
  bool owned_;
};

class MailslotServer : public HandleObject {
 public:
  MailslotServer(int listenFd, std::string path, UniqueFd member, DWORD maxMessageSize, DWORD readTimeout)
      : HandleObject(HandleKind::MailslotServer, GENERIC_READ | SYNCHRONIZE),
        listenFd_(listenFd),
        path_(std::move(path)),
        member_(std::move(member)),
        maxMessageSize_(maxMessageSize),
        readTimeout_(readTimeout) {}
  ~MailslotServer() override;
  DWORD maxMessageSize() const { return maxMessageSize_; }
  DWORD readTimeout() const { return readTimeout_; }
  void setReadTimeout(DWORD timeout) { readTimeout_ = timeout; }

  // Size of the next message without taking it; -1 when none waits.
  ssize_t NextMessageSize();
  // How many messages wait to be read.
  size_t CountMessages();
  // Waits up to `timeout` for a message; false when none came.
  bool WaitForMessage(DWORD timeout);
  // Takes the next message into `buffer`; -1 with the last error set when
  // none waits or it does not fit (it then stays).
  ssize_t TakeMessage(void* buffer, DWORD capacity);

 private:
  struct Message {
    uint64_t written;
    std::string text;
  };

  // The client whose message was written first of those that wait, its
  // message's size in *size; -1 when none waits. Takes on new clients and
  // lets go of those that have gone with nothing left to read.
  int NextWriter(ssize_t* size);
  // Takes on the clients that wait to connect, unless taking them on is
  // paused (kAcceptPauseNs).
  void AcceptClients();
  // Receives the next message of `client`, of `size` bytes after the header,
  // into `text`; false with the last error set when it cannot.
  static bool Receive(int client, void* text, size_t size, uint64_t* written);

  std::mutex lock_;  // guards clients_, counted_ and acceptPausedUntil_
  int listenFd_;
  uint64_t acceptPausedUntil_ = 0;  // CLOCK_MONOTONIC nanoseconds; 0 when not paused
  std::vector<int> clients_;  // connections, in the order they came
  // Messages taken off the connections to be counted, in the order written;
  // they come before anything still on a connection.
  std::deque<Message> counted_;
  std::string path_;  // of the mailslot's entry
  UniqueFd member_;   // holds the entry's lock
  DWORD maxMessageSize_;
  DWORD readTimeout_;
};

class MailslotClient : public HandleObject {
 public:
  MailslotClient(int fd, UniqueFd shares, ACCESS_MASK access)
      : HandleObject(HandleKind::MailslotClient, access), fd_(fd), shares_(std::move(shares)) {}
  ~MailslotClient() override { close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
  UniqueFd shares_;  // carries the client's share locks (TakeShares)
};

// "\\.\mailslot\name" gives the name after the prefix; mailslot names ignore
// the case of ASCII letters, as file names do on Windows.
bool MailslotName(LPCWSTR path, std::wstring* name) {
  static const wchar_t kPrefix[] = L"\\\\.\\mailslot\\";
  size_t prefixLength = wcslen(kPrefix);
  if (wcslen(path) <= prefixLength) return false;
  for (size_t i = 0; i < prefixLength; ++i) {
    if (AsciiLower(path[i]) != kPrefix[i]) return false;
  }
  name->clear();
  for (const wchar_t* p = path + prefixLength; *p; ++p) *name += AsciiLower(*p);
  return true;
}

std::string MailslotFileName(const std::wstring& name) {
  std::string encoded = ob::EncodeComponent(name);
  if (encoded.size() > kMaxMailslotFileName) {
    char hash[24];
    snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(ob::HashPath(name)));
    encoded.resize(kMaxMailslotFileName - 20);
    encoded += hash;
  }
  return encoded;
}

// The socket address of `relative` below a directory, reached through the
// directory's descriptor so that the namespace path's length does not matter.
sockaddr_un MailslotAddress(int directoryFd, const std::string& relative, socklen_t* length) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", directoryFd, relative.c_str());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + strlen(address.sun_path) + 1);
  return address;
}

// Opens the namespace's mailslot directory.
int OpenMailslotDirectory(int rootFd) {
  mkdirat(rootFd, kMailslotDirectory, 0700);
  return openat(rootFd, kMailslotDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

MailslotServer::~MailslotServer() {
  for (int client : clients_) close(client);
  close(listenFd_);
  // The name goes with its server.
  ob::ReleaseEntry(path_, std::move(member_));
}

void MailslotServer::AcceptClients() {
  if (acceptPausedUntil_ != 0 && MonotonicNanoseconds() < acceptPausedUntil_) return;
  acceptPausedUntil_ = 0;
  for (;;) {
    int client = RetryInterrupted([&] { return accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); });
    if (client < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        acceptPausedUntil_ = MonotonicNanoseconds() + kAcceptPauseNs;
      }
      return;
    }
    clients_.push_back(client);
  }
}

int MailslotServer::NextWriter(ssize_t* size) {
  AcceptClients();
  int first = -1;
  uint64_t firstWritten = 0;
  for (size_t index = 0; index < clients_.size();) {
    char header[kMessageHeaderSize];
    ssize_t got = RetryInterrupted(
        [&] { return recv(clients_[index], header, sizeof header, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT); });
    if (got >= static_cast<ssize_t>(kMessageHeaderSize)) {
      uint64_t written;
      memcpy(&written, header + 1, sizeof written);
      if (first < 0 || written < firstWritten) {
        first = clients_[index];
        firstWritten = written;
        *size = got - static_cast<ssize_t>(kMessageHeaderSize);
      }
      ++index;
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ++index;
      continue;
    }
    // The client has gone and everything it sent has been read (or it sent
    // what no client of this kind sends). Its descriptor is free for one
    // that waits.
    close(clients_[index]);
    clients_.erase(clients_.begin() + static_cast<ptrdiff_t>(index));
    acceptPausedUntil_ = 0;
  }
  return first;
}

ssize_t MailslotServer::NextMessageSize() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!counted_.empty()) return static_cast<ssize_t>(counted_.front().text.size());
  ssize_t size;
  return NextWriter(&size) >= 0 ? size : -1;
}

bool MailslotServer::Receive(int client, void* text, size_t size, uint64_t* written) {
  char header[kMessageHeaderSize];
  iovec parts[2] = {{header, sizeof header}, {text, size}};
  msghdr record = {};
  record.msg_iov = parts;
  record.msg_iovlen = 2;
  ssize_t got = RetryInterrupted([&] { return recvmsg(client, &record, MSG_DONTWAIT); });
  if (got < static_cast<ssize_t>(kMessageHeaderSize)) {
    SetLastError(got < 0 ? ErrnoToWin32(errno) : ERROR_GEN_FAILURE);
    return false;
  }
  memcpy(written, header + 1, sizeof *written);
  return true;
}

size_t MailslotServer::CountMessages() {
  std::lock_guard<std::mutex> guard(lock_);
  // A connection tells how many bytes it holds, not how many messages: they
  // are taken off it to be counted. No more is taken than it held when the
  // count began, so that a writer that goes on writing cannot hold it up.
  ssize_t size;
  NextWriter(&size);  // takes on new clients
  for (int client : clients_) {
    int held = 0;
    if (ioctl(client, FIONREAD, &held) != 0) continue;
    while (held > 0) {
      char header[kMessageHeaderSize];
      ssize_t record = RetryInterrupted(
          [&] { return recv(client, header, sizeof header, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT); });
      if (record < static_cast<ssize_t>(kMessageHeaderSize)) break;
      Message message;
      message.text.resize(static_cast<size_t>(record) - kMessageHeaderSize);
      if (!Receive(client, message.text.data(), message.text.size(), &message.written)) break;
      counted_.push_back(std::move(message));
      held -= static_cast<int>(record);
    }
  }
  // Each connection's messages came in the order written; the merge keeps
  // that order and puts the clients' messages among each other's.
  std::stable_sort(counted_.begin(), counted_.end(),
                   [](const Message& a, const Message& b) { return a.written < b.written; });
  return counted_.size();
}

bool MailslotServer::WaitForMessage(DWORD timeout) {
  int64_t deadline = -1;
  if (timeout != MAILSLOT_WAIT_FOREVER) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    deadline = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + timeout;
  }
  for (;;) {
    std::vector<pollfd> fds;
    int64_t pauseLeftMs = -1;
    {
      std::lock_guard<std::mutex> guard(lock_);
      ssize_t size;
      if (!counted_.empty() || NextWriter(&size) >= 0) return true;
      if (acceptPausedUntil_ == 0) {
        fds.push_back({listenFd_, POLLIN, 0});
      } else {
        pauseLeftMs = static_cast<int64_t>((acceptPausedUntil_ - std::min(acceptPausedUntil_, MonotonicNanoseconds())) /
                                           1000000) + 1;
      }
      for (int client : clients_) fds.push_back({client, POLLIN, 0});
    }
    int wait = -1;
    if (deadline >= 0) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      int64_t remaining = deadline - (static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
      if (remaining <= 0) return false;
      wait = static_cast<int>(remaining);
    }
    if (pauseLeftMs >= 0 && (wait < 0 || pauseLeftMs < wait)) wait = static_cast<int>(pauseLeftMs);
    ob::RunPendingSweeps();
    // A new client or one that has gone wakes the poll as well; the next
    // round looks again.
    if (poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) return false;
  }
}

ssize_t MailslotServer::TakeMessage(void* buffer, DWORD capacity) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!counted_.empty()) {
    const std::string& message = counted_.front().text;
    // A message that does not fit stays where it is.
    if (message.size() > capacity) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return -1;
    }
    memcpy(buffer, message.data(), message.size());
    ssize_t taken = static_cast<ssize_t>(message.size());
    counted_.pop_front();
    return taken;
  }
  ssize_t size;
  int client = NextWriter(&size);
  if (client < 0) {
    SetLastError(ERROR_SEM_TIMEOUT);
    return -1;
  }
  // A message that does not fit stays where it is.
  if (static_cast<size_t>(size) > capacity) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return -1;
  }
  uint64_t written;
  if (!Receive(client, buffer, static_cast<size_t>(size), &written)) return -1;
  return size;
}

// CreateFileW's sharing rules among the clients of one mailslot, in every
// process: a client may not have a kind of access that an open client does
// not share, nor leave out of its share mode a kind that an open client has.
// A client holds shared byte-range locks on its entry's member file, one
// byte for each kind it has and one for each kind it does not share. They
// are open file description locks: like the flocks that keep the entry alive
// (the two kinds of lock never meet), they belong to the client's own
// descriptor and go when it is closed or its process dies, so a killed
// client keeps nobody out. An opener holds the gate, an exclusive lock on a
// byte of its own, while it looks for conflicts and takes its locks, so that
// two openers never both pass.
constexpr off_t kShareGate = 0;
struct ShareKind {
  DWORD rights;   // the access rights of the kind
  DWORD share;    // the share flag that lets others have it
  off_t having;   // the byte of the clients that have it
  off_t denying;  // the byte of the clients that do not share it
};
constexpr ShareKind kShareKinds[] = {
    {GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL | FILE_READ_DATA | FILE_EXECUTE, FILE_SHARE_READ, 1, 2},
    {GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA, FILE_SHARE_WRITE, 3, 4},
    {GENERIC_ALL | DELETE, FILE_SHARE_DELETE, 5, 6},
};
// An opener holds the gate for a few system calls; one stopped inside costs
// the others a failed open, never a hang.
constexpr int kShareGateWaitMs = 1000;

// Takes (F_RDLCK, F_WRLCK) or drops (F_UNLCK) the lock of one byte without
// waiting; false when another description holds one that conflicts.
bool LockByte(int fd, off_t byte, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return RetryInterrupted([&] { return fcntl(fd, F_OFD_SETLK, &lock); }) == 0;
}

// Whether another description holds a lock of one byte.
bool ByteHeld(int fd, off_t byte) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &lock) != 0 || lock.l_type != F_UNLCK;
}

// Takes the gate, waiting a bounded time.
bool TakeShareGate(int fd) {
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int pause = 1; !LockByte(fd, kShareGate, F_WRLCK); pause = pause < 32 ? pause * 2 : pause) {
    if (errno != EAGAIN && errno != EACCES) return false;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >= kShareGateWaitMs) {
      return false;
    }
    usleep(pause * 1000);
  }
  return true;
}

// Enters a new client of `access` and `share` among the clients whose locks
// lie on `fd`, its own descriptor of the member file; ERROR_SUCCESS, or the
// error that refuses it. A client without any of the kinds takes no part.
DWORD TakeShares(int fd, DWORD access, DWORD share) {
  bool weighed = false;
  for (const ShareKind& kind : kShareKinds) weighed = weighed || (access & kind.rights);
  if (!weighed) return ERROR_SUCCESS;
  if (!TakeShareGate(fd)) return ERROR_SHARING_VIOLATION;
  DWORD result = ERROR_SUCCESS;
  for (const ShareKind& kind : kShareKinds) {
    bool having = access & kind.rights, denying = !(share & kind.share);
    if ((having && ByteHeld(fd, kind.denying)) || (denying && ByteHeld(fd, kind.having))) {
      result = ERROR_SHARING_VIOLATION;
    }
  }
  for (const ShareKind& kind : kShareKinds) {
    if (result != ERROR_SUCCESS) break;
    if (((access & kind.rights) && !LockByte(fd, kind.having, F_RDLCK)) ||
        (!(share & kind.share) && !LockByte(fd, kind.denying, F_RDLCK))) {
      result = ErrnoToWin32(errno);
    }
  }
  LockByte(fd, kShareGate, F_UNLCK);
  return result;
}

HANDLE OpenMailslotClient(const std::wstring& name, DWORD access, DWORD share) {
  UniqueFd root(ob::OpenNamespaceRoot(nullptr));
  if (!root) return INVALID_HANDLE_VALUE;
  UniqueFd dir(openat(root.get(), kMailslotDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  UniqueFd entry(dir ? openat(dir.get(), ob::EntryName(MailslotFileName(name)).c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                     : -1);
  if (!entry) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    SetLastError(ErrnoToWin32(errno));
    return INVALID_HANDLE_VALUE;
  }
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &kMailslotQuotaBytes, sizeof kMailslotQuotaBytes);
  socklen_t length;
  sockaddr_un address = MailslotAddress(entry.get(), kMailslotSocket, &length);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    int error = errno;
    // Nobody serves that name (never, or no longer); a server that has
    // stopped taking on clients for long has no room for another.
    SetLastError(error == ENOENT || error == ECONNREFUSED ? ERROR_FILE_NOT_FOUND
                 : error == EAGAIN                        ? ERROR_NOT_ENOUGH_QUOTA
                                                          : ErrnoToWin32(error));
    return INVALID_HANDLE_VALUE;
  }
  // Served: the sharing rules decide. A member that has gone belonged to an
  // entry being taken apart, whose server has gone.
  UniqueFd shares(ob::OpenEntryMember(entry.get()));
  if (!shares) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  DWORD refused = TakeShares(shares.get(), access, share);
  if (refused != ERROR_SUCCESS) {
    SetLastError(refused);
    return INVALID_HANDLE_VALUE;
  }
  return InsertHandle(std::make_shared<MailslotClient>(fd.release(), std::move(shares), access));
}

HANDLE OpenRegularFile(LPCWSTR lpFileName, DWORD access, DWORD disposition) {
  bool read = access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
  bool write = access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
  int flags = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
  if ((access & FILE_APPEND_DATA) && !(access & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL))) flags |= O_APPEND;
  switch (disposition) {
    case CREATE_NEW:
      flags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      flags |= O_CREAT | O_TRUNC;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      flags |= O_CREAT;
      break;
    case TRUNCATE_EXISTING:
      if (!write) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      flags |= O_TRUNC;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  OpenablePath where;
  if (!where.Resolve(SplitWindowsPath(lpFileName))) return INVALID_HANDLE_VALUE;
  struct stat before;
  bool existed = fstatat(where.directory(), where.relative(), &before, 0) == 0;
  int fd = OpenFileAt(where.directory(), where.relative(), flags, 0644);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  HANDLE handle = InsertHandle(std::make_shared<FileObject>(fd, access, true));
  SetLastError((existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)) ? ERROR_ALREADY_EXISTS
                                                                                      : ERROR_SUCCESS);
  return handle;
}

}  // namespace
}  // namespace winlayer

using namespace winlayer;

extern "C" {

HANDLE WINAPI CreateMailslotW(LPCWSTR lpName, DWORD nMaxMessageSize, DWORD lReadTimeout, LPSECURITY_ATTRIBUTES) {
  std::wstring name;
  if (!lpName || !MailslotName(lpName, &name)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  std::string rootPath;
  UniqueFd root(ob::OpenNamespaceRoot(&rootPath));
  if (!root) return INVALID_HANDLE_VALUE;
  UniqueFd dir(OpenMailslotDirectory(root.get()));
  if (!dir) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  std::string entryName = ob::EntryName(MailslotFileName(name));
  UniqueFd server;
  DWORD bindError = ERROR_SUCCESS;
  auto build = [&](int entryDir, int) {
    bindError = ERROR_SUCCESS;
    server.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    socklen_t length;
    sockaddr_un address = MailslotAddress(entryDir, kMailslotSocket, &length);
    if (!server || bind(server.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(server.get(), SOMAXCONN) != 0) {
      bindError = ErrnoToWin32(errno);
      return kStatusAccessDenied;
    }
    return kStatusSuccess;
  };
  ob::Entry entry;
  bool existed = false;
  NtStatus status = ob::MakeEntry(dir.get(), entryName, build, &entry, &existed);
  std::string path = rootPath + "/" + kMailslotDirectory + "/" + entryName;
  if (status == kStatusSuccess && existed) {
    // A live server has the name.
    ob::ReleaseEntry(path, std::move(entry.member));
    SetLastError(ERROR_ALREADY_EXISTS);
    return INVALID_HANDLE_VALUE;
  }
  if (status != kStatusSuccess) {
    SetLastError(bindError != ERROR_SUCCESS ? bindError : StatusToWin32(status));
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = InsertHandle(std::make_shared<MailslotServer>(server.release(), path, std::move(entry.member),
                                                                nMaxMessageSize, lReadTimeout));
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL WINAPI GetMailslotInfo(HANDLE hMailslot, LPDWORD lpMaxMessageSize, LPDWORD lpNextSize, LPDWORD lpMessageCount,
                            LPDWORD lpReadTimeout) {
  auto server = LookupHandleAs<MailslotServer>(hMailslot, HandleKind::MailslotServer);
  if (!server) return FALSE;
  // Counted first: the next message is then the first of those counted.
  if (lpMessageCount) *lpMessageCount = static_cast<DWORD>(server->CountMessages());
  ssize_t next = server->NextMessageSize();
  if (lpMaxMessageSize) *lpMaxMessageSize = server->maxMessageSize();
  if (lpNextSize) *lpNextSize = next >= 0 ? static_cast<DWORD>(next) : MAILSLOT_NO_MESSAGE;
  if (lpReadTimeout) *lpReadTimeout = server->readTimeout();
  return TRUE;
}

BOOL WINAPI SetMailslotInfo(HANDLE hMailslot, DWORD lReadTimeout) {
  auto server = LookupHandleAs<MailslotServer>(hMailslot, HandleKind::MailslotServer);
  if (!server) return FALSE;
  server->setReadTimeout(lReadTimeout);
  return TRUE;
}

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD, HANDLE) {
  if (!lpFileName || !*lpFileName) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::wstring name;
  if (MailslotName(lpFileName, &name)) {
    if (dwCreationDisposition != OPEN_EXISTING) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    return OpenMailslotClient(name, dwDesiredAccess, dwShareMode);
  }
  return OpenRegularFile(lpFileName, dwDesiredAccess, dwCreationDisposition);
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED) {
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  std::shared_ptr<HandleObject> object = LookupHandle(hFile);
  if (!object) return FALSE;
  ssize_t got;
  if (object->kind() == HandleKind::MailslotServer) {
    auto* server = static_cast<MailslotServer*>(object.get());
    if (!server->WaitForMessage(server->readTimeout())) {
      SetLastError(ERROR_SEM_TIMEOUT);
      return FALSE;
    }
    got = server->TakeMessage(lpBuffer, nNumberOfBytesToRead);
    if (got < 0) return FALSE;
  } else if (object->kind() == HandleKind::File) {
    int fd = static_cast<FileObject*>(object.get())->fd();
    got = RetryInterrupted([&] { return read(fd, lpBuffer, nNumberOfBytesToRead); });
  } else {
    SetLastError(object->kind() == HandleKind::MailslotClient ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (got < 0) {
    SetLastError(ErrnoToWin32(errno));
    return FALSE;
  }
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = static_cast<DWORD>(got);
  return TRUE;
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED) {
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
  std::shared_ptr<HandleObject> object = LookupHandle(hFile);
  if (!object) return FALSE;
  const char* data = static_cast<const char*>(lpBuffer);
  size_t done = 0;
  if (object->kind() == HandleKind::MailslotClient) {
    auto* client = static_cast<MailslotClient*>(object.get());
    if (!client->HasAccess(GENERIC_WRITE) && !client->HasAccess(GENERIC_ALL) && !client->HasAccess(FILE_WRITE_DATA)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    // One write, one message, never waiting for the server.
    char header[kMessageHeaderSize] = {kMessageMark};
    uint64_t written = MonotonicNanoseconds();
    memcpy(header + 1, &written, sizeof written);
    iovec parts[2] = {{header, sizeof header}, {const_cast<char*>(data), nNumberOfBytesToWrite}};
    msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    ssize_t sent = RetryInterrupted([&] { return sendmsg(client->fd(), &message, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (sent < static_cast<ssize_t>(kMessageHeaderSize)) {
      SetLastError(errno == EAGAIN || errno == EWOULDBLOCK ? ERROR_NOT_ENOUGH_QUOTA : ErrnoToWin32(errno));
      return FALSE;
    }
    done = static_cast<size_t>(sent) - kMessageHeaderSize;
  } else if (object->kind() == HandleKind::File) {
    int fd = static_cast<FileObject*>(object.get())->fd();
    while (done < nNumberOfBytesToWrite) {
      ssize_t wrote = RetryInterrupted([&] { return write(fd, data + done, nNumberOfBytesToWrite - done); });
      if (wrote < 0) {
        SetLastError(ErrnoToWin32(errno));
        if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = static_cast<DWORD>(done);
        return FALSE;
      }
      done += static_cast<size_t>(wrote);
    }
  } else {
    SetLastError(object->kind() == HandleKind::MailslotServer ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = static_cast<DWORD>(done);
  return TRUE;
}

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
  if (!lpFileName || !*lpFileName) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // DeleteFileW removes files only: a directory is refused with
  // ERROR_ACCESS_DENIED, a missing file is ERROR_FILE_NOT_FOUND.
  if (unlink(ToPosixPath(lpFileName, false).c_str()) != 0) {
    SetLastError(ErrnoToWin32(errno));
    return FALSE;
  }
  return TRUE;
}

HANDLE WINAPI GetStdHandle(DWORD nStdHandle) {
  static std::mutex lock;
  static HANDLE handles[3] = {nullptr, nullptr, nullptr};
  int fd = nStdHandle == STD_INPUT_HANDLE ? 0 : nStdHandle == STD_OUTPUT_HANDLE ? 1 : nStdHandle == STD_ERROR_HANDLE ? 2 : -1;
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  std::lock_guard<std::mutex> guard(lock);
  if (!handles[fd] || !LookupHandle(handles[fd])) {
    ACCESS_MASK access = fd == 0 ? GENERIC_READ : GENERIC_WRITE;
    handles[fd] = InsertHandle(std::make_shared<FileObject>(fd, access, false));
  }
  return handles[fd];
}

DWORD WINAPI GetFileType(HANDLE hFile) {
  std::shared_ptr<HandleObject> object = LookupHandle(hFile);
  if (!object) return FILE_TYPE_UNKNOWN;
  struct stat st;
  int fd = object->Descriptor();
  if (fd < 0 || fstat(fd, &st) != 0) {
    // A mailslot's type is not told here; a handle of no file is an error.
    bool mailslot = object->kind() == HandleKind::MailslotServer || object->kind() == HandleKind::MailslotClient;
    SetLastError(mailslot ? NO_ERROR : ERROR_INVALID_HANDLE);
    return FILE_TYPE_UNKNOWN;
  }
  SetLastError(NO_ERROR);
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
  return FILE_TYPE_DISK;
}

}  // extern "C"
