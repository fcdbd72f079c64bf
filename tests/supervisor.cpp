// The supervisor's work: the filter the child installs, the listener handed over, and the
// answer to each call of the run.
#include "tests/supervisor.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace runtool {

namespace {

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kAuditArch = 0;  // the system-call faults are skipped
#endif

// Calls that cannot fail with an error number are let through: failing them would break the
// kernel's contract, not test the tool. (brk reports failure by not moving the break, so an
// error number from it reads as a break far away; a short heap is the allocation sweep's.)
bool exempt(long nr) {
  static const long kCannotFail[] = {
      SYS_exit_group, SYS_exit,   SYS_rt_sigreturn, SYS_brk,    SYS_umask,   SYS_getpid,
      SYS_gettid,     SYS_getuid, SYS_geteuid,      SYS_getgid, SYS_getegid, SYS_sched_yield,
  };
  for (long n : kCannotFail)
    if (nr == n) return true;
  return false;
}

// The argument positions of a call's path arguments; -1: none.
struct pathpositions {
  long nr;
  int first, second;
};

// The path arguments of the calls whose paths the log keeps; null for any other call.
const pathpositions* pathargs(long nr) {
  static const pathpositions kCalls[] = {
      {SYS_openat, 1, -1},   {SYS_unlinkat, 1, -1},   {SYS_renameat, 1, 3},
      {SYS_renameat2, 1, 3}, {SYS_newfstatat, 1, -1}, {SYS_readlinkat, 1, -1},
      {SYS_linkat, 1, 3},
#ifdef SYS_rename
      {SYS_rename, 0, 1},    {SYS_open, 0, -1},       {SYS_unlink, 0, -1},
      {SYS_link, 0, 1},      {SYS_stat, 0, -1},       {SYS_lstat, 0, -1},
      {SYS_readlink, 0, -1},
#endif
  };
  for (const pathpositions& p : kCalls)
    if (p.nr == nr) return &p;
  return nullptr;
}

// What descriptor fd of process pid names, or "".
std::string fdname(pid_t pid, unsigned long long fd) {
  if (fd > 65535) return "";
  char name[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), name, sizeof name);
  return n > 0 ? std::string(name, static_cast<std::size_t>(n)) : "";
}

// The file offset of descriptor fd of process pid (pos in /proc/PID/fdinfo/FD), or -1.
long long fdoffset(pid_t pid, unsigned long long fd) {
  std::istringstream info(
      readfile("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd)));
  std::string field;
  long long pos = -1;
  while (info >> field >> pos)
    if (field == "pos:") return pos;
  return -1;
}

// The file that descriptor fd of process pid has open, or none.
fileid fdidentity(pid_t pid, unsigned long long fd) {
  fileid id;
  struct stat st;
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  if (fd <= 65535 && stat(link.c_str(), &st) == 0) id = {st.st_dev, st.st_ino};
  return id;
}

// The file a recorded call acts on (see seencall::file).
fileid callfile(pid_t pid, const seencall& call) {
  if (call.nr != SYS_linkat || (call.args[4] & AT_EMPTY_PATH) != 0)
    return fdidentity(pid, call.args[0]);
  const std::string& path = call.path[0];  // "/proc/self/fd/N" or "/proc/PID/fd/N"
  const std::size_t fd = path.rfind("/fd/");
  if (path.compare(0, 6, "/proc/") != 0 || fd == std::string::npos) return {};
  return fdidentity(pid, std::strtoull(path.c_str() + fd + 4, nullptr, 10));
}

// The call of process pid that data describes, as the log keeps it.
seencall describe(pid_t pid, const struct seccomp_data& data) {
  seencall call;
  call.nr = data.nr;
  for (int i = 0; i < 6; ++i) call.args[i] = data.args[i];
  call.fd = fdname(pid, call.args[0]);
  if (const pathpositions* a = pathargs(call.nr)) {
    call.path[0] = readstring(pid, call.args[a->first]);
    if (a->second >= 0) call.path[1] = readstring(pid, call.args[a->second]);
  }
  call.file = callfile(pid, call);
  return call;
}

// Whether a call opens an unnamed file: open or openat with O_TMPFILE in its flags, or
// openat2 with it in its open_how (whose flags come first).
bool opensunnamed(pid_t pid, const struct seccomp_data& data) {
  unsigned long long flags = 0;
  if (data.nr == SYS_openat) flags = data.args[2];
#ifdef SYS_open
  if (data.nr == SYS_open) flags = data.args[1];
#endif
#ifdef SYS_openat2
  if (data.nr == SYS_openat2) {
    struct iovec local = {&flags, sizeof flags};
    struct iovec remote = {reinterpret_cast<void*>(data.args[2]), sizeof flags};
    if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof flags))
      flags = 0;
  }
#endif
  return (flags & O_TMPFILE) == O_TMPFILE;
}

// One byte carrying one descriptor over a Unix socket.
struct fdmessage {
  char data = 0;
  struct iovec iov = {&data, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr message = {};
  fdmessage() {
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  fdmessage(const fdmessage&) = delete;
  fdmessage& operator=(const fdmessage&) = delete;
};

// Where the run stands, for the answers that depend on it.
struct runstate {
  bool execd = false;                      // the exec has been made
  bool started = false;                    // main has made its first call
  std::size_t mainat = std::string::npos;  // the index of that call in the log
  long matched = 0;                        // calls with a number in failnrs
  long reads = 0;                          // reads of the descriptor that names o.hookpath
};

// The answer to one call: logged and held (a hold, or record), the hook run before it, then
// let through, or failed as o asks.
void answer(pid_t pid, const runoptions& o, const struct seccomp_notif& req,
            struct seccomp_notif_resp& resp, runstate& p, runresult& r) {
  const long nr = req.data.nr;
  if (!p.execd && nr == SYS_execve) p.execd = true;
  if (p.execd && !p.started && nr == SYS_fcntl && req.data.args[0] == 0 &&
      req.data.args[1] == F_GETFD) {
    p.started = true;
    p.mainat = r.log.size();
  }
  if (p.execd && (o.record || o.hold.at)) {
    seencall call = describe(pid, req.data);
    if (!r.held && o.hold.at && o.hold.at(call)) {
      o.hold.there(pid);
      r.held = true;
    }
    r.log.push_back(std::move(call));
  }
  const bool read = nr == SYS_read || nr == SYS_readv || nr == SYS_pread64 || nr == SYS_preadv;
  if (p.started && o.hook && !r.hooked && read && fdname(pid, req.data.args[0]) == o.hookpath &&
      ++p.reads >= o.hooknth) {
    const long long at = fdoffset(pid, req.data.args[0]);
    if (at >= o.hookfrom) {
      o.hook();
      r.hooked = true;
      r.hookedat = at;
    }
  }
  resp.id = req.id;
  resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  bool fail = false;
  if (p.started && !exempt(nr)) {
    fail = ++r.calls == o.failcall;
    for (long n : o.failnrs) fail = fail || (n == nr && ++p.matched == o.failnth);
  }
  if (fail) {
    resp.flags = 0;
    resp.error = -o.failerrno;
    r.failednr = nr;
  } else if (p.started && o.notmpfile && opensunnamed(pid, req.data)) {
    resp.flags = 0;
    resp.error = -EOPNOTSUPP;
  }
}

// The supervisor's loop: each call of the run answered, until the run has ended.
void answerall(int listener, pid_t pid, const runoptions& o, runstate& p, runresult& r) {
  struct seccomp_notif_sizes sizes = {};
  if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
    r.unsupported = true;
    return;
  }
  std::vector<char> reqbuf(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<char> respbuf(
      std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  auto* req = reinterpret_cast<struct seccomp_notif*>(reqbuf.data());
  auto* resp = reinterpret_cast<struct seccomp_notif_resp*>(respbuf.data());
  for (;;) {
    struct pollfd ready = {listener, POLLIN, 0};
    const int n = poll(&ready, 1, 1000);  // the timeout only sees the end of a quiet run
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && !ended(pid)) continue;                  // a run held, or slow
    if (n <= 0 || (ready.revents & POLLIN) == 0) return;  // ended
    std::memset(req, 0, reqbuf.size());
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      return;
    }
    std::memset(resp, 0, respbuf.size());
    answer(pid, o, *req, *resp, p, r);
    // ENOENT: a run that a signal ended while held is gone, and the answer with it.
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp) != 0 && errno == EINVAL) {
      r.unsupported = true;  // no SECCOMP_USER_NOTIF_FLAG_CONTINUE before Linux 5.5
      return;
    }
  }
}

}  // namespace

bool supervised(const runoptions& o) {
  return o.failcall != 0 || !o.failnrs.empty() || o.record || o.notmpfile || o.hook || o.hold.at;
}

std::string readstring(pid_t pid, unsigned long long address) {
  std::string s;
  while (s.size() < 4096) {
    char chunk[256];
    const unsigned long long page = 4096;
    const std::size_t room = std::min<unsigned long long>(sizeof chunk, page - address % page);
    struct iovec local = {chunk, room};
    struct iovec remote = {reinterpret_cast<void*>(address), room};
    const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n <= 0) break;
    const std::size_t got = static_cast<std::size_t>(n);
    const char* nul = static_cast<const char*>(std::memchr(chunk, '\0', got));
    const std::size_t end = nul != nullptr ? static_cast<std::size_t>(nul - chunk) : got;
    s.append(chunk, end);
    if (end < got) break;
    address += got;
  }
  return s;
}

bool ended(pid_t pid) {
  siginfo_t info = {};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid == pid;
}

bool superviseme(int sock) {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sendmsg, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (kAuditArch == 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  const int listener = static_cast<int>(
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
  if (listener < 0) return false;
  fdmessage m;
  struct cmsghdr* c = CMSG_FIRSTHDR(&m.message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &listener, sizeof(int));
  return sendmsg(sock, &m.message, 0) == 1 && close(listener) == 0;
}

int receivelistener(int sock) {
  fdmessage m;
  if (recvmsg(sock, &m.message, 0) != 1) return -1;
  struct cmsghdr* c = CMSG_FIRSTHDR(&m.message);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  return fd;
}

void supervise(int listener, pid_t pid, const runoptions& o, runresult& r) {
  runstate p;
  answerall(listener, pid, o, p, r);
  // A record starts at main's first call; a hold's log at the exec.
  if (o.record) r.log.erase(r.log.begin(), r.log.begin() + std::min(p.mainat, r.log.size()));
}

}  // namespace runtool
