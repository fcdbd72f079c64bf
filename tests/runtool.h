// Test-side runner: starts the encode binary in a folder with the standard streams, limits,
// environment and faults a test asks for, and collects its status and messages.
#ifndef TESTS_RUNTOOL_H
#define TESTS_RUNTOOL_H

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace runtool {

enum class Stdout { kFile, kFull, kClosed, kPipeWithoutReader };

struct Options {
  std::string binary = ENCODE_BINARY;
  rlim_t fsize = RLIM_INFINITY;         // file-size limit, SIGXFSZ left at its default
  rlim_t addressspace = RLIM_INFINITY;  // address-space limit
  bool traced = false;                  // run under a real tracer (the calling process)
  Stdout out = Stdout::kFile;
  std::vector<std::string> env;  // NAME=VALUE entries added to the environment
  mode_t umask = 022;
  uid_t uid = 0;          // when started as root, run as this user instead (0 keeps root)
  int signal = 0;         // sent delay microseconds after the start
  unsigned delay = 0;
  long failcall = 0;      // when not 0, the failcall-th system call from main's first fails
  int failerrno = EIO;    // with this error
};

struct Result {
  int status = -1;  // the exit status, or -1 when a signal ended the run
  int signal = 0;   // that signal, or 0
  std::string out, err;
  std::string setup;  // "" when the tool was started; else the step that failed and its error
  long calls = 0;            // with failcall: the system calls counted from main's first
  long failednr = -1;        // with failcall: the number of the call that was failed, or -1
  bool unsupported = false;  // with failcall: the kernel refused user notification
};

// A scratch folder: root holds the run's stdout and stderr files, dir (root/work) is where
// the tool runs. Removed whole, whatever modes a test left inside it.
struct Scratch {
  std::string root, dir;
  bool make(const char* prefix) {
    std::string name = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(&name[0]) == nullptr) return false;
    root = name;
    dir = root + "/work";
    return chmod(root.c_str(), 0755) == 0 && mkdir(dir.c_str(), 0755) == 0;
  }
  bool remove() const {
    const std::string command = "chmod -R u+rwx '" + root + "' && rm -rf '" + root + "'";
    return std::system(command.c_str()) == 0;
  }
};

// The binary to start for o: another user runs a copy in scratch (open to all), since the
// build folder may be one that only its owner can enter. Empty when the copy failed.
inline std::string reachable(const Options& o, const std::string& scratch) {
  if (o.uid == 0 || geteuid() != 0) return o.binary;
  const std::string copy = scratch + "/" + o.binary.substr(o.binary.rfind('/') + 1);
  if (access(copy.c_str(), X_OK) == 0) return copy;
  const std::string command = "cp '" + o.binary + "' '" + copy + "' && chmod 0755 '" + copy + "'";
  return std::system(command.c_str()) == 0 ? copy : "";
}

// In the child: says which set-up step failed, with errno, over the close-on-exec pipe fd,
// and ends. The parent reads it as Result::setup, never as the tool's status.
[[noreturn]] inline void setupfailed(int fd, const char* step) {
  const int error = errno;
  char text[256];
  const int n = std::snprintf(text, sizeof text, "%s: %s", step, std::strerror(error));
  if (n > 0 && write(fd, text, static_cast<std::size_t>(n)) < 0) _exit(127);
  _exit(127);
}

inline std::string readfile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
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
inline bool exempt(long nr) {
  static const long kCannotFail[] = {
      SYS_exit_group, SYS_exit, SYS_rt_sigreturn, SYS_brk, SYS_umask, SYS_getpid, SYS_gettid,
      SYS_getuid, SYS_geteuid, SYS_getgid, SYS_getegid, SYS_sched_yield,
  };
  for (long n : kCannotFail)
    if (nr == n) return true;
  return false;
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
inline bool superviseme(int sock) {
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

inline int receivelistener(int sock) {
  FdMessage m;
  if (recvmsg(sock, &m.message, 0) != 1) return -1;
  struct cmsghdr* c = CMSG_FIRSTHDR(&m.message);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  return fd;
}

// The supervisor: lets every call through but the failcall-th one counted from main's first
// call (the tool's fcntl(0, F_GETFD); the C library's start-up before it is not the tool's).
inline void supervise(int listener, const Options& o, Result& r) {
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
  for (;;) {
    struct pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0 || (p.revents & POLLIN) == 0) return;  // ended (or hung)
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
    std::memset(resp, 0, respbuf.size());
    resp->id = req->id;
    resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    if (started && !exempt(nr) && ++r.calls == o.failcall) {
      resp->flags = 0;
      resp->error = -o.failerrno;
      r.failednr = nr;
    }
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp) != 0 && errno == EINVAL) {
      r.unsupported = true;  // no SECCOMP_USER_NOTIF_FLAG_CONTINUE before Linux 5.5
      return;
    }
  }
}

// Runs the binary in dir with args (after argv[0]); its standard output and error go to
// files in scratch (unless o.out says otherwise).
inline Result run(const std::string& dir, const std::string& scratch,
                  const std::vector<std::string>& args, const Options& o = {}) {
  const auto failed = [](const std::string& step) {
    Result r;
    r.setup = step + ": " + std::strerror(errno);
    return r;
  };
  const std::string outpath = scratch + "/stdout", errpath = scratch + "/stderr";
  unlink(outpath.c_str());
  const std::string binary = reachable(o, scratch);
  if (binary.empty()) return failed("copy of " + o.binary + " into " + scratch);
  int pipefds[2] = {-1, -1};
  if (o.out == Stdout::kPipeWithoutReader && pipe(pipefds) != 0) return failed("pipe");
  int socks[2] = {-1, -1};
  if (o.failcall != 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socks) != 0)
    return failed("socketpair");
  int report[2] = {-1, -1};
  if (pipe2(report, O_CLOEXEC) != 0) return failed("pipe2");
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    const int err = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int out = -1;
    switch (o.out) {
      case Stdout::kFile:
        out = open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        break;
      case Stdout::kFull:
        out = open("/dev/full", O_WRONLY);
        break;
      case Stdout::kClosed:
        out = open("/dev/null", O_WRONLY);  // a placeholder, closed below
        break;
      case Stdout::kPipeWithoutReader:
        close(pipefds[0]);
        out = pipefds[1];
        break;
    }
    if (out < 0 || err < 0) setupfailed(report[1], "open of stdout or stderr");
    if (dup2(out, 1) < 0 || dup2(err, 2) < 0) setupfailed(report[1], "dup2");
    if (chdir(dir.c_str()) != 0) setupfailed(report[1], "chdir");
    if (o.out == Stdout::kClosed) close(1);
    umask(o.umask);
    if (o.fsize != RLIM_INFINITY) {
      const struct rlimit limit = {o.fsize, o.fsize};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) setupfailed(report[1], "setrlimit(RLIMIT_FSIZE)");
    }
    if (o.addressspace != RLIM_INFINITY) {
      const struct rlimit limit = {o.addressspace, o.addressspace};
      if (setrlimit(RLIMIT_AS, &limit) != 0) setupfailed(report[1], "setrlimit(RLIMIT_AS)");
    }
    if (o.uid != 0 && geteuid() == 0 && (setgid(o.uid) != 0 || setuid(o.uid) != 0))
      setupfailed(report[1], "setgid or setuid");
    for (const std::string& e : o.env) putenv(const_cast<char*>(e.c_str()));
    if (o.traced) {
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // the leak checker cannot run traced
      if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) setupfailed(report[1], "ptrace");
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (o.failcall != 0 && !superviseme(socks[1])) _exit(125);  // read as unsupported
    execv(binary.c_str(), argv.data());
    setupfailed(report[1], ("execve of " + binary).c_str());
  }
  close(report[1]);
  Result r;
  if (pipefds[0] >= 0) {
    close(pipefds[0]);  // no reader, from the start
    close(pipefds[1]);
  }
  if (child < 0) {
    close(report[0]);
    return failed("fork");
  }
  if (o.failcall != 0) {
    close(socks[1]);
    const int listener = receivelistener(socks[0]);
    close(socks[0]);
    if (listener < 0) {
      r.unsupported = true;
    } else {
      supervise(listener, o, r);
      close(listener);
    }
    if (r.unsupported) kill(child, SIGKILL);
  }
  if (o.signal != 0) {
    usleep(o.delay);
    kill(child, o.signal);
  }
  int status = 0;
  while (waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
    const int sig = WSTOPSIG(status);
    ptrace(PTRACE_CONT, child, nullptr, sig == SIGTRAP ? 0 : sig);
  }
  char text[256];
  const ssize_t n = read(report[0], text, sizeof text);  // 0: the binary was started
  close(report[0]);
  if (n > 0) {
    r.setup.assign(text, static_cast<std::size_t>(n));
    r.unsupported = false;  // the listener never came because an earlier step failed
  }
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.out = readfile(outpath);
  r.err = readfile(errpath);
  return r;
}

}  // namespace runtool

#endif
