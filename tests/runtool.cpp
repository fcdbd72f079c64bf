// The runner's work: the child's set-up, the start and the collection; the file helpers.
#include "tests/runtool.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include "tests/machine.h"
#include "tests/supervisor.h"

namespace runtool {

bool scratchfolder::make(const char* prefix) {
  std::string name = std::string("/tmp/") + prefix + "-XXXXXX";
  if (mkdtemp(&name[0]) == nullptr) return false;
  root = name;
  dir = root + "/work";
  return chmod(root.c_str(), 0755) == 0 && mkdir(dir.c_str(), 0755) == 0;
}

bool scratchfolder::remove() const {
  const std::string command = "chmod -R u+rwx '" + root + "' && rm -rf '" + root + "'";
  return std::system(command.c_str()) == 0;
}

std::string readfile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool writefile(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool written =
      fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  const bool closed = fd >= 0 && close(fd) == 0;
  if (!written || !closed) ADD_FAILURE() << "writefile " << path << ": " << std::strerror(errno);
  return written && closed;
}

std::set<std::string> entries(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

bool samefile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::string encoding(const std::string& text, int key) {
  char* out = svcencode(text.c_str(), key);
  std::string s = out != nullptr ? out : "";
  svcfree(out);
  return s;
}

const std::string& streamedtext() {
  static const std::string kText = [] {
    std::string t;
    for (int i = 0; t.size() < 300000; ++i) t += "streamed line " + std::to_string(i) + "\n";
    return t;
  }();
  return kText;
}

namespace {

// The binary to start for o: another user runs a copy in scratch (open to all), since the
// build folder may be one that only its owner can enter. Empty when the copy failed.
std::string reachable(const runoptions& o, const std::string& scratch) {
  if (o.uid == 0 || geteuid() != 0) return o.binary;
  const std::string copy = scratch + "/" + o.binary.substr(o.binary.rfind('/') + 1);
  if (access(copy.c_str(), X_OK) == 0) return copy;
  const std::string command = "cp '" + o.binary + "' '" + copy + "' && chmod 0755 '" + copy + "'";
  return std::system(command.c_str()) == 0 ? copy : "";
}

// In the child: says which set-up step failed, with errno, over the close-on-exec pipe fd,
// and ends. The parent reads it as runresult::setup, never as the tool's status.
[[noreturn]] void setupfailed(int fd, const char* step) {
  const int error = errno;
  char text[256];
  const int n = std::snprintf(text, sizeof text, "%s: %s", step, std::strerror(error));
  if (n > 0 && write(fd, text, static_cast<std::size_t>(n)) < 0) _exit(127);
  _exit(127);
}

// In the child: the user, groups and group of o (nothing when o.uid is 0 or not root).
bool becomeuser(const runoptions& o) {
  if (o.uid == 0 || geteuid() != 0) return true;
  return setgroups(o.groups.size(), o.groups.data()) == 0 && setgid(o.uid) == 0 &&
         setuid(o.uid) == 0;
}

// In a process of its own: a private mount namespace with an empty tmpfs over /proc. False
// where namespaces or mounts are not permitted.
bool hideproc() {
  return machine::privatemounts() && mount("none", "/proc", "tmpfs", 0, "size=4k") == 0;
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

}  // namespace

bool canhideproc() {
  const pid_t child = fork();
  if (child == 0) _exit(hideproc() ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The supervisor of a run, in a thread of its own from the start, so that a supervised run
// can be held, stopped and changed under like any other; r is what it saw.
struct supervisorthread {
  std::thread thread;
  pid_t pid = -1;
  runresult r;
  supervisorthread() = default;
  supervisorthread(const supervisorthread&) = delete;
  supervisorthread& operator=(const supervisorthread&) = delete;
  ~supervisorthread() {
    if (!thread.joinable()) return;
    kill(pid, SIGKILL);  // a run never finished: it must not outlive the test
    thread.join();
  }
};

// The reader of a run's joined streams, in a thread of its own from the start, so that the
// run never blocks on a full pipe; text is what it read.
struct joinedreader {
  std::thread thread;
  pid_t pid = -1;
  std::string text;
  joinedreader() = default;
  joinedreader(const joinedreader&) = delete;
  joinedreader& operator=(const joinedreader&) = delete;
  ~joinedreader() {
    if (!thread.joinable()) return;
    kill(pid, SIGKILL);  // a run never finished: its end closes the pipe
    thread.join();
  }
};

startedrun::startedrun() = default;
startedrun::startedrun(startedrun&&) = default;
startedrun& startedrun::operator=(startedrun&&) = default;
startedrun::~startedrun() = default;

startedrun start(const std::string& dir, const std::string& scratch,
                 const std::vector<std::string>& args, const runoptions& o) {
  startedrun c;
  c.o = o;
  const auto failed = [&c](const std::string& step) {
    c.r.setup = step + ": " + std::strerror(errno);
    return std::move(c);
  };
  c.outpath = scratch + "/stdout";
  c.errpath = scratch + "/stderr";
  unlink(c.outpath.c_str());
  unlink(c.errpath.c_str());
  const std::string binary = reachable(o, scratch);
  if (binary.empty()) return failed("copy of " + o.binary + " into " + scratch);
  int pipefds[2] = {-1, -1};
  // The reader is gone before the start: a run that writes at once must find none.
  if (o.out == stdoutto::kPipeWithoutReader) {
    if (pipe2(pipefds, O_CLOEXEC) != 0) return failed("pipe");
    close(pipefds[0]);
    pipefds[0] = -1;
  }
  if (o.out == stdoutto::kFullPipe && !fullpipe(pipefds, c.filler)) return failed("full pipe");
  if (o.out == stdoutto::kJoined && pipe2(pipefds, O_CLOEXEC) != 0) return failed("pipe");
  int socks[2] = {-1, -1};
  if (supervised(o) && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socks) != 0)
    return failed("socketpair");
  int report[2] = {-1, -1};
  if (pipe2(report, O_CLOEXEC) != 0) return failed("pipe2");
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    const int err = o.out == stdoutto::kJoined
                        ? pipefds[1]
                        : open(c.errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int out = -1;
    switch (o.out) {
      case stdoutto::kFile:
        out = open(c.outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        break;
      case stdoutto::kFull:
        out = open("/dev/full", O_WRONLY);
        break;
      case stdoutto::kClosed:
        out = open("/dev/null", O_WRONLY);  // a placeholder, closed below
        break;
      case stdoutto::kPipeWithoutReader:
        out = pipefds[1];
        break;
      case stdoutto::kFullPipe:
      case stdoutto::kJoined:
        close(pipefds[0]);
        out = pipefds[1];
        break;
    }
    if (out < 0 || err < 0) setupfailed(report[1], "open of stdout or stderr");
    if (dup2(out, 1) < 0 || dup2(err, 2) < 0) setupfailed(report[1], "dup2");
    if (chdir(dir.c_str()) != 0) setupfailed(report[1], "chdir");
    if (o.out == stdoutto::kClosed) close(1);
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
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : o.hold.blocked) sigaddset(&mask, sig);
    if (sigprocmask(SIG_SETMASK, &mask, nullptr) != 0) setupfailed(report[1], "sigprocmask");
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
  if (o.out == stdoutto::kFullPipe) c.held = pipefds[0];
  if (child < 0) {
    close(report[0]);
    if (c.held >= 0) close(c.held);
    if (o.out == stdoutto::kJoined) close(pipefds[0]);
    return failed("fork");
  }
  c.pid = child;
  c.report = report[0];
  if (o.out == stdoutto::kJoined) {
    c.joining = std::make_unique<joinedreader>();
    joinedreader* j = c.joining.get();
    j->pid = child;
    j->thread = std::thread([j, fd = pipefds[0]] {
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) j->text.append(buffer, static_cast<std::size_t>(n));
      close(fd);
    });
  }
  if (supervised(o)) {
    close(socks[1]);
    const int listener = receivelistener(socks[0]);
    close(socks[0]);
    if (listener < 0) {
      c.r.unsupported = true;
      return c;
    }
    c.supervision = std::make_unique<supervisorthread>();
    supervisorthread* s = c.supervision.get();
    s->pid = child;
    s->thread = std::thread([s, listener, o] {
      supervise(listener, s->pid, o, s->r);
      if (s->r.unsupported) kill(s->pid, SIGKILL);
      close(listener);
    });
  }
  return c;
}

bool waitsin(const startedrun& c,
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

bool held(const startedrun& c) {
  return waitsin(c, [](long nr, unsigned long long fd, unsigned long long) {
    return nr == SYS_write && fd == 1;
  });
}

runresult finish(startedrun& c) {
  runresult& r = c.r;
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
    runresult& s = c.supervision->r;
    r.calls = s.calls;
    r.failednr = s.failednr;
    r.log = std::move(s.log);
    r.unsupported = r.unsupported || s.unsupported;
    r.hooked = s.hooked;
    r.hookedat = s.hookedat;
    r.held = s.held;
    c.supervision.reset();
  }
  if (c.joining) {
    c.joining->thread.join();
    r.out = std::move(c.joining->text);
    c.joining.reset();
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
  if (c.o.out != stdoutto::kFullPipe && c.o.out != stdoutto::kJoined) r.out = readfile(c.outpath);
  r.err = readfile(c.errpath);
  c.pid = -1;
  return r;
}

runresult run(const std::string& dir, const std::string& scratch,
              const std::vector<std::string>& args, const runoptions& o) {
  startedrun c = start(dir, scratch, args, o);
  return finish(c);
}

heldresult heldrun(const std::string& dir, const std::string& scratch,
                   const std::vector<std::string>& args, const runoptions& o,
                   const holdpoint& hold) {
  runoptions held = o;
  held.hold = hold;
  held.record = false;  // the log starts at the exec
  heldresult h;
  h.r = run(dir, scratch, args, held);
  h.held = h.r.held;
  h.log = std::move(h.r.log);
  return h;
}

bool fopenw(const std::string& path, const runoptions& o) {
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
