#include "tests/heldrun.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "encoding/encode.h"

namespace heldrun {

using runtool::Call;
using runtool::Options;

namespace {

// The supervisor of one run: each call is logged and let through, but the held one waits
// for `there` first, and (o.notmpfile) an open of an unnamed file fails with EOPNOTSUPP.
void supervise(int listener, pid_t pid, const Options& o, const Hold& hold, Held& h) {
  struct seccomp_notif_sizes sizes = {};
  if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
    h.r.unsupported = true;
    return;
  }
  std::vector<char> reqbuf(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<char> respbuf(
      std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  auto* req = reinterpret_cast<struct seccomp_notif*>(reqbuf.data());
  auto* resp = reinterpret_cast<struct seccomp_notif_resp*>(respbuf.data());
  bool execd = false;
  for (;;) {
    struct pollfd p = {listener, POLLIN, 0};
    const int ready = poll(&p, 1, 1000);  // only to see the end of a run that makes no call
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && !runtool::ended(pid)) continue;
    if (ready <= 0 || (p.revents & POLLIN) == 0) return;
    std::memset(req, 0, reqbuf.size());
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      return;
    }
    std::memset(resp, 0, respbuf.size());
    resp->id = req->id;
    resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    execd = execd || req->data.nr == SYS_execve;
    if (execd) {
      Call call;
      call.nr = req->data.nr;
      for (int i = 0; i < 6; ++i) call.args[i] = req->data.args[i];
      call.fd = runtool::fdname(pid, call.args[0]);
      if (const runtool::PathArgs* a = runtool::pathargs(call.nr)) {
        call.path[0] = runtool::readstring(pid, call.args[a->first]);
        if (a->second >= 0) call.path[1] = runtool::readstring(pid, call.args[a->second]);
      }
      if (!h.held && hold.at && hold.at(call)) {
        hold.there(pid);
        h.held = true;
      }
      h.log.push_back(call);
      if (o.notmpfile && runtool::opensunnamed(pid, req->data)) {
        resp->flags = 0;
        resp->error = -EOPNOTSUPP;
      }
    }
    // A run that a signal ended while held is gone: its answer has no one to go to.
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp) != 0 && errno == EINVAL) {
      h.r.unsupported = true;
      return;
    }
  }
}

}  // namespace

Held run(const std::string& dir, const std::string& scratch, const std::vector<std::string>& args,
         const Options& o, const Hold& hold) {
  Held h;
  const std::string out = scratch + "/stdout", err = scratch + "/stderr";
  const std::string binary = runtool::reachable(o, scratch);
  int socks[2];
  if (binary.empty() || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socks) != 0) {
    h.r.setup = "copy of the binary, or socketpair";
    return h;
  }
  const pid_t child = fork();
  if (child == 0) {
    const int o1 = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int o2 = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const struct rlimit nocore = {0, 0};
    const struct rlimit fsize = {o.fsize, o.fsize};
    if (o1 < 0 || o2 < 0 || dup2(o1, 1) < 0 || dup2(o2, 2) < 0 || chdir(dir.c_str()) != 0 ||
        setrlimit(RLIMIT_CORE, &nocore) != 0 || setrlimit(RLIMIT_FSIZE, &fsize) != 0 ||
        !runtool::becomeuser(o))
      _exit(126);
    umask(o.umask);
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : hold.blocked) sigaddset(&mask, sig);
    if (sigprocmask(SIG_SETMASK, &mask, nullptr) != 0) _exit(126);
    for (const std::string& e : o.env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv = {const_cast<char*>(binary.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (!runtool::superviseme(socks[1])) _exit(125);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  close(socks[1]);
  const int listener = child > 0 ? runtool::receivelistener(socks[0]) : -1;
  close(socks[0]);
  std::thread supervisor;
  if (listener >= 0) {
    supervisor = std::thread([&] { supervise(listener, child, o, hold, h); });
  } else {
    h.r.unsupported = true;
  }
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  if (supervisor.joinable()) supervisor.join();
  if (listener >= 0) close(listener);
  if (WIFEXITED(status)) h.r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) h.r.signal = WTERMSIG(status);
  if (h.r.status == 126 || h.r.status == 127) h.r.setup = "the child's set-up or its exec";
  if (h.r.status == 125) h.r.unsupported = true;
  h.r.out = runtool::readfile(out);
  h.r.err = runtool::readfile(err);
  return h;
}

const std::string& text() { return runtool::streamedtext(); }

bool writefile(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return close(fd) == 0 && written;
}

std::set<std::string> entries(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

}  // namespace heldrun
