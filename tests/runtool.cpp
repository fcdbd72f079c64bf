// The runner's work: the child's set-up, the seccomp supervisor, the collection.
#include "tests/runtool.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "encoding/encode.h"

namespace runtool {

bool Scratch::make(const char* prefix) {
  std::string name = std::string("/tmp/") + prefix + "-XXXXXX";
  if (mkdtemp(&name[0]) == nullptr) return false;
  root = name;
  dir = root + "/work";
  return chmod(root.c_str(), 0755) == 0 && mkdir(dir.c_str(), 0755) == 0;
}

bool Scratch::remove() const {
  const std::string command = "chmod -R u+rwx '" + root + "' && rm -rf '" + root + "'";
  return std::system(command.c_str()) == 0;
}

std::string readfile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writefile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

std::string encoding(const std::string& text, int key) {
  char* out = svcencode(text.c_str(), key);
  std::string s = out != nullptr ? out : "";
  svcfree(out);
  return s;
}

const std::string& streamedtext() {
  static const std::string text = [] {
    std::string t;
    for (int i = 0; t.size() < 300000; ++i) t += "streamed line " + std::to_string(i) + "\n";
    return t;
  }();
  return text;
}

// The binary to start for o: another user runs a copy in scratch (open to all), since the
// build folder may be one that only its owner can enter. Empty when the copy failed.
std::string reachable(const Options& o, const std::string& scratch) {
  if (o.uid == 0 || geteuid() != 0) return o.binary;
  const std::string copy = scratch + "/" + o.binary.substr(o.binary.rfind('/') + 1);
  if (access(copy.c_str(), X_OK) == 0) return copy;
  const std::string command = "cp '" + o.binary + "' '" + copy + "' && chmod 0755 '" + copy + "'";
  return std::system(command.c_str()) == 0 ? copy : "";
}

// In the child: says which set-up step failed, with errno, over the close-on-exec pipe fd,
// and ends. The parent reads it as Result::setup, never as the tool's status.
[[noreturn]] void setupfailed(int fd, const char* step) {
  const int error = errno;
  char text[256];
  const int n = std::snprintf(text, sizeof text, "%s: %s", step, std::strerror(error));
  if (n > 0 && write(fd, text, static_cast<std::size_t>(n)) < 0) _exit(127);
  _exit(127);
}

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

bool supervised(const Options& o) {
  return o.failcall != 0 || !o.failnrs.empty() || o.record || o.notmpfile || o.hook;
}

// In the child: the user, groups and group of o (nothing when o.uid is 0 or not root).
bool becomeuser(const Options& o) {
  if (o.uid == 0 || geteuid() != 0) return true;
  return setgroups(o.groups.size(), o.groups.data()) == 0 && setgid(o.uid) == 0 &&
         setuid(o.uid) == 0;
}

// In a process of its own: a private mount namespace with an empty tmpfs over /proc. False
// where namespaces or mounts are not permitted.
bool hideproc() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("none", "/proc", "tmpfs", 0, "size=4k") == 0;
}

bool canhideproc() {
  const pid_t child = fork();
  if (child == 0) _exit(hideproc() ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A pipe whose buffer is full: fds as pipe2 gives them (close-on-exec, blocking), filler
// the bytes written into it.
bool fullpipe(int fds[2], std::size_t& filler) {
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  const int flags = fcntl(fds[1], F_GETFL);
  if (flags < 0 || fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) return false;
  static const char kFiller[4096] = {};
  for (std::size_t size = sizeof kFiller; size > 0; size /= 2) {
    ssize_t n;
    while ((n = write(fds[1], kFiller, size)) > 0) filler += static_cast<std::size_t>(n);
    if (errno != EAGAIN) return false;
  }
  return fcntl(fds[1], F_SETFL, flags) == 0;
}

// The argument positions of path arguments, for the calls whose paths the log keeps.
const PathArgs* pathargs(long nr) {
  static const PathArgs kCalls[] = {
      {SYS_openat, 1, -1},   {SYS_unlinkat, 1, -1},   {SYS_renameat, 1, 3},
      {SYS_renameat2, 1, 3}, {SYS_newfstatat, 1, -1}, {SYS_readlinkat, 1, -1},
      {SYS_linkat, 1, 3},
#ifdef SYS_rename
      {SYS_rename, 0, 1},    {SYS_open, 0, -1},       {SYS_unlink, 0, -1},
      {SYS_link, 0, 1},      {SYS_stat, 0, -1},       {SYS_lstat, 0, -1},
      {SYS_readlink, 0, -1},
#endif
  };
  for (const PathArgs& p : kCalls)
    if (p.nr == nr) return &p;
  return nullptr;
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
Identity fdidentity(pid_t pid, unsigned long long fd) {
  Identity id;
  struct stat st;
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  if (fd <= 65535 && stat(link.c_str(), &st) == 0) id = {st.st_dev, st.st_ino};
  return id;
}

// The file a recorded call acts on (see Call::file).
Identity callfile(pid_t pid, const Call& call) {
  if (call.nr != SYS_linkat || (call.args[4] & AT_EMPTY_PATH) != 0)
    return fdidentity(pid, call.args[0]);
  const std::string& path = call.path[0];  // "/proc/self/fd/N" or "/proc/PID/fd/N"
  const std::size_t fd = path.rfind("/fd/");
  if (path.compare(0, 6, "/proc/") != 0 || fd == std::string::npos) return {};
  return fdidentity(pid, std::strtoull(path.c_str() + fd + 4, nullptr, 10));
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

// Whether process pid (a child) has ended, reaped or not.
bool ended(pid_t pid) {
  siginfo_t info = {};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid == pid;
}

// One byte carrying one descriptor over a Unix socket.
struct FdMessage {
  char data = 0;
  struct iovec iov = {&data, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr message = {};
  FdMessage() {
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

// In the child: every system call from here on, but sendmsg, waits for the supervisor. The
// listener goes to the supervisor over sock (sendmsg is let through for that).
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
  FdMessage m;
  struct cmsghdr* c = CMSG_FIRSTHDR(&m.message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &listener, sizeof(int));
  return sendmsg(sock, &m.message, 0) == 1 && close(listener) == 0;
}

int receivelistener(int sock) {
  FdMessage m;
  if (recvmsg(sock, &m.message, 0) != 1) return -1;
  struct cmsghdr* c = CMSG_FIRSTHDR(&m.message);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  return fd;
}

// The supervisor: lets every call through but the failcall-th one counted from main's first
// call (the tool's fcntl(0, F_GETFD); the C library's start-up before it is not the tool's),
// or the failnth-th of those with a number in failnrs, or (notmpfile) an open of an unnamed
// file; with record, logs each call; runs the hook. Ends when the run has ended.
void supervise(int listener, pid_t pid, const Options& o, Result& r) {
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
  bool execd = false, started = false;
  long matched = 0;  // calls with a number in failnrs
  long reads = 0;    // reads of the descriptor that names o.hookpath
  for (;;) {
    struct pollfd p = {listener, POLLIN, 0};
    const int ready = poll(&p, 1, 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && !ended(pid)) continue;              // a run held, or slow
    if (ready <= 0 || (p.revents & POLLIN) == 0) return;  // ended
    std::memset(req, 0, reqbuf.size());
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      return;
    }
    const long nr = req->data.nr;
    if (!execd && nr == SYS_execve) execd = true;
    if (execd && !started && nr == SYS_fcntl && req->data.args[0] == 0 &&
        req->data.args[1] == F_GETFD)
      started = true;
    if (started && o.record) {
      Call call;
      call.nr = nr;
      for (int i = 0; i < 6; ++i) call.args[i] = req->data.args[i];
      call.fd = fdname(pid, call.args[0]);
      if (const PathArgs* a = pathargs(nr)) {
        call.path[0] = readstring(pid, call.args[a->first]);
        if (a->second >= 0) call.path[1] = readstring(pid, call.args[a->second]);
      }
      call.file = callfile(pid, call);
      r.log.push_back(call);
    }
    const bool read = nr == SYS_read || nr == SYS_readv || nr == SYS_pread64 || nr == SYS_preadv;
    if (started && o.hook && !r.hooked && read && fdname(pid, req->data.args[0]) == o.hookpath &&
        ++reads >= o.hooknth) {
      const long long at = fdoffset(pid, req->data.args[0]);
      if (at >= o.hookfrom) {
        o.hook();
        r.hooked = true;
        r.hookedat = at;
      }
    }
    std::memset(resp, 0, respbuf.size());
    resp->id = req->id;
    resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    bool fail = false;
    if (started && !exempt(nr)) {
      fail = ++r.calls == o.failcall;
      for (long n : o.failnrs) fail = fail || (n == nr && ++matched == o.failnth);
    }
    if (fail) {
      resp->flags = 0;
      resp->error = -o.failerrno;
      r.failednr = nr;
    } else if (started && o.notmpfile && opensunnamed(pid, req->data)) {
      resp->flags = 0;
      resp->error = -EOPNOTSUPP;
    }
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp) != 0 && errno == EINVAL) {
      r.unsupported = true;  // no SECCOMP_USER_NOTIF_FLAG_CONTINUE before Linux 5.5
      return;
    }
  }
}

// The supervisor of a run, in a thread of its own from the start, so that a supervised run
// can be held, stopped and changed under like any other; r is what it saw.
struct Supervision {
  std::thread thread;
  pid_t pid = -1;
  Result r;
  Supervision() = default;
  Supervision(const Supervision&) = delete;
  Supervision& operator=(const Supervision&) = delete;
  ~Supervision() {
    if (!thread.joinable()) return;
    kill(pid, SIGKILL);  // a run never finished: it must not outlive the test
    thread.join();
  }
};

Child::Child() = default;
Child::Child(Child&&) = default;
Child& Child::operator=(Child&&) = default;
Child::~Child() = default;

Child start(const std::string& dir, const std::string& scratch,
            const std::vector<std::string>& args, const Options& o) {
  Child c;
  c.o = o;
  const auto failed = [&c](const std::string& step) {
    c.r.setup = step + ": " + std::strerror(errno);
    return std::move(c);
  };
  c.outpath = scratch + "/stdout";
  c.errpath = scratch + "/stderr";
  unlink(c.outpath.c_str());
  const std::string binary = reachable(o, scratch);
  if (binary.empty()) return failed("copy of " + o.binary + " into " + scratch);
  int pipefds[2] = {-1, -1};
  // The reader is gone before the start: a run that writes at once must find none.
  if (o.out == Stdout::kPipeWithoutReader) {
    if (pipe2(pipefds, O_CLOEXEC) != 0) return failed("pipe");
    close(pipefds[0]);
    pipefds[0] = -1;
  }
  if (o.out == Stdout::kFullPipe && !fullpipe(pipefds, c.filler)) return failed("full pipe");
  int socks[2] = {-1, -1};
  if (supervised(o) && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socks) != 0)
    return failed("socketpair");
  int report[2] = {-1, -1};
  if (pipe2(report, O_CLOEXEC) != 0) return failed("pipe2");
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    const int err = open(c.errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int out = -1;
    switch (o.out) {
      case Stdout::kFile:
        out = open(c.outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        break;
      case Stdout::kFull:
        out = open("/dev/full", O_WRONLY);
        break;
      case Stdout::kClosed:
        out = open("/dev/null", O_WRONLY);  // a placeholder, closed below
        break;
      case Stdout::kPipeWithoutReader:
        out = pipefds[1];
        break;
      case Stdout::kFullPipe:
        close(pipefds[0]);
        out = pipefds[1];
        break;
    }
    if (out < 0 || err < 0) setupfailed(report[1], "open of stdout or stderr");
    if (dup2(out, 1) < 0 || dup2(err, 2) < 0) setupfailed(report[1], "dup2");
    if (chdir(dir.c_str()) != 0) setupfailed(report[1], "chdir");
    if (o.out == Stdout::kClosed) close(1);
    umask(o.umask);
    const struct rlimit nocore = {0, 0};  // a signal that dumps core leaves no file in dir
    if (setrlimit(RLIMIT_CORE, &nocore) != 0) setupfailed(report[1], "setrlimit(RLIMIT_CORE)");
    if (o.fsize != RLIM_INFINITY) {
      const struct rlimit limit = {o.fsize, o.fsize};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) setupfailed(report[1], "setrlimit(RLIMIT_FSIZE)");
    }
    if (o.addressspace != RLIM_INFINITY) {
      const struct rlimit limit = {o.addressspace, o.addressspace};
      if (setrlimit(RLIMIT_AS, &limit) != 0) setupfailed(report[1], "setrlimit(RLIMIT_AS)");
    }
    if (o.noproc && !hideproc()) setupfailed(report[1], "an empty /proc in a mount namespace");
    if (!becomeuser(o)) setupfailed(report[1], "setgroups, setgid or setuid");
    for (const std::string& e : o.env) putenv(const_cast<char*>(e.c_str()));
    for (int sig : o.ignored)
      if (signal(sig, SIG_IGN) == SIG_ERR) setupfailed(report[1], "signal(SIG_IGN)");
    if (o.traced) {
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // the leak checker cannot run traced
      if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) setupfailed(report[1], "ptrace");
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (supervised(o) && !superviseme(socks[1])) _exit(125);  // read as unsupported
    execv(binary.c_str(), argv.data());
    setupfailed(report[1], ("execve of " + binary).c_str());
  }
  close(report[1]);
  if (pipefds[1] >= 0) close(pipefds[1]);
  if (o.out == Stdout::kFullPipe) c.held = pipefds[0];
  if (child < 0) {
    close(report[0]);
    if (c.held >= 0) close(c.held);
    return failed("fork");
  }
  c.pid = child;
  c.report = report[0];
  if (supervised(o)) {
    close(socks[1]);
    const int listener = receivelistener(socks[0]);
    close(socks[0]);
    if (listener < 0) {
      c.r.unsupported = true;
      return c;
    }
    c.supervision = std::make_unique<Supervision>();
    Supervision* s = c.supervision.get();
    s->pid = child;
    s->thread = std::thread([s, listener, o] {
      supervise(listener, s->pid, o, s->r);
      if (s->r.unsupported) kill(s->pid, SIGKILL);
      close(listener);
    });
  }
  return c;
}

bool waitsin(const Child& c,
             const std::function<bool(long, unsigned long long, unsigned long long)>& blocked) {
  const std::string path = "/proc/" + std::to_string(c.pid) + "/syscall";
  while (c.pid > 0) {
    long nr = -1;
    unsigned long long a = 0, b = 0;
    if (std::sscanf(readfile(path).c_str(), "%ld %llx %llx", &nr, &a, &b) == 3 && blocked(nr, a, b))
      return true;
    if (ended(c.pid)) return false;
    usleep(1000);  // paces the looking; a run that is slow to get there is waited for
  }
  return false;
}

bool held(const Child& c) {
  return waitsin(c, [](long nr, unsigned long long fd, unsigned long long) {
    return nr == SYS_write && fd == 1;
  });
}

Result finish(Child& c) {
  Result& r = c.r;
  if (c.pid < 0) return r;
  if (r.unsupported) kill(c.pid, SIGKILL);
  if (c.o.signal != 0) {
    usleep(c.o.delay);
    kill(c.pid, c.o.signal);
  }
  if (c.held >= 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(c.held, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
      const std::size_t skip = std::min(got, c.filler);
      c.filler -= skip;
      r.out.append(buffer + skip, got - skip);
    }
    close(c.held);
  }
  int status = 0;
  while (waitpid(c.pid, &status, 0) == c.pid && WIFSTOPPED(status)) {
    const int sig = WSTOPSIG(status);
    ptrace(PTRACE_CONT, c.pid, nullptr, sig == SIGTRAP ? 0 : sig);
  }
  if (c.supervision) {
    c.supervision->thread.join();
    Result& s = c.supervision->r;
    r.calls = s.calls;
    r.failednr = s.failednr;
    r.log = std::move(s.log);
    r.unsupported = r.unsupported || s.unsupported;
    r.hooked = s.hooked;
    r.hookedat = s.hookedat;
    c.supervision.reset();
  }
  char text[256];
  const ssize_t n = read(c.report, text, sizeof text);  // 0: the binary was started
  close(c.report);
  if (n > 0) {
    r.setup.assign(text, static_cast<std::size_t>(n));
    r.unsupported = false;  // the listener never came because an earlier step failed
  }
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  if (c.o.out != Stdout::kFullPipe) r.out = readfile(c.outpath);
  r.err = readfile(c.errpath);
  c.pid = -1;
  return r;
}

Result run(const std::string& dir, const std::string& scratch, const std::vector<std::string>& args,
           const Options& o) {
  Child c = start(dir, scratch, args, o);
  return finish(c);
}

bool fopenw(const std::string& path, const Options& o) {
  const pid_t child = fork();
  if (child == 0) {
    umask(o.umask);
    std::FILE* f = becomeuser(o) ? std::fopen(path.c_str(), "w") : nullptr;
    _exit(f != nullptr && std::fclose(f) == 0 ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

}  // namespace runtool
