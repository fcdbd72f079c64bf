#include "tests/machine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace machine {

namespace {

// Runs command in a shell, its output dropped; whether it ended with status 0.
bool sh(const std::string& command) {
  // The braces make the redirection cover a whole "a && b" chain, not just its last command.
  return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0;
}

// Quotes s as one shell word: a quote inside closes the string, adds an escaped quote and reopens
// it, so it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The reason of a program that is nowhere.
std::string noprogram(const std::string& name) {
  return "no " + name + " here (not on PATH, nor in /usr/sbin or /sbin)";
}

}  // namespace

bool root() { return geteuid() == 0; }

std::string needsroot(const std::string& what) { return "needs root: only root may " + what; }

std::string program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // An unset PATH gives ":/usr/sbin:/sbin", whose empty first entry would otherwise look for the
    // program in the root folder.
    if (folder.empty()) continue;
    const std::string at = folder + "/" + name;
    if (access(at.c_str(), X_OK) == 0) return at;
  }
  return "";
}

namespace {

// Writes text to the file at path (one of /proc/self's maps); false with errno.
bool writeproc(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int error = errno;
  close(fd);
  errno = error;
  return written;
}

// A user namespace of this process's own, its user and group mapped to themselves: the
// namespace holds the right to mount in the mount namespace made with it, while every file
// keeps its owner and a program this process runs is the same user, its rights dropped at
// the exec. Mapped to root instead, the tool would run as root inside, on root's roads.
bool ownusernamespace() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  return unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && writeproc("/proc/self/setgroups", "deny") &&
         writeproc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
         writeproc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

}  // namespace

bool privatemounts() {
  if (root() ? unshare(CLONE_NEWNS) != 0 : !ownusernamespace()) return false;
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

std::string mounts::own() {
  static const std::string kReason = [] {
    if (privatemounts()) return std::string();
    if (root()) return "no mount namespace here: " + std::string(std::strerror(errno));
    return "no user namespace with mounts of its own here (unshare: " +
           std::string(std::strerror(errno)) + ")";
  }();
  return kReason;
}

bool mounts::folder(const std::string& at) {
  if (mkdir(at.c_str(), 0755) == 0 || errno == EEXIST) return true;
  ADD_FAILURE() << "set-up step failed: mkdir " << at << ": " << std::strerror(errno);
  return false;
}

std::string mounts::mounted(const std::string& at) {
  char here[PATH_MAX];
  // A relative path is stored absolute, so that a later change of folder doesn't misdirect the
  // unmount; if getcwd fails it is kept as given.
  if (at[0] == '/' || getcwd(here, sizeof here) == nullptr)
    mounts_.push_back(at);
  else
    mounts_.push_back(std::string(here) + "/" + at);
  return "";
}

std::string mounts::tmpfs(const std::string& at, const std::string& options) {
  if (const std::string why = own(); !why.empty()) return why;
  if (!folder(at)) return "mkdir " + at + " failed";
  if (mount("none", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
    return "no tmpfs mount here: " + std::string(std::strerror(errno));
  return mounted(at);
}

std::string mounts::image(const std::string& fs, const std::string& image, const std::string& size,
                          const std::string& at, const std::string& options) {
  // A loop device is attached by mount(8), which a user runs without the namespace's rights.
  if (!root()) return needsroot("attach a loop device");
  if (const std::string why = own(); !why.empty()) return why;
  const std::string mkfs = program("mkfs." + fs);
  if (mkfs.empty()) return noprogram("mkfs." + fs);
  if (!folder(at)) return "mkdir " + at + " failed";
  const std::string make = "truncate -s " + size + " " + quoted(image) + " && " + mkfs + " -q " +
                           (fs == "ext4" ? "-F " : "-f ") + options + " " + quoted(image);
  if (!sh(make)) {
    ADD_FAILURE() << "set-up step failed: " << make;
    return "mkfs." + fs + " of an image failed";
  }
  if (!sh("mount -o loop " + quoted(image) + " " + quoted(at)))
    return "no loop mount of " + fs + " here (no loop devices, or the kernel lacks " + fs + ")";
  return mounted(at);
}

std::string mounts::bindfs(const std::string& from, const std::string& at,
                           const std::string& options) {
  const std::string bindfs = program("bindfs");
  if (bindfs.empty()) return noprogram("bindfs");
  if (!root() && access("/dev/fuse", R_OK | W_OK) != 0) return needsroot("open /dev/fuse");
  if (const std::string why = own(); !why.empty()) return why;
  if (!folder(at)) return "mkdir " + at + " failed";
  if (!sh(bindfs + " " + options + " " + quoted(from) + " " + quoted(at)))
    return "no FUSE mount here (bindfs failed)";
  return mounted(at);
}

// Makes no folder: at must already exist, and may be a file when from is one.
std::string mounts::bind(const std::string& from, const std::string& at) {
  if (const std::string why = own(); !why.empty()) return why;
  if (mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return "no bind mount here: " + std::string(std::strerror(errno));
  return mounted(at);
}

std::string mounts::command(const std::string& command, const std::string& at,
                            const std::string& cannot) {
  // A program the shell runs drops the rights of a user's namespace at its exec.
  if (!root()) return needsroot("mount through mount(8)");
  if (const std::string why = own(); !why.empty()) return why;
  if (!folder(at)) return "mkdir " + at + " failed";
  if (!sh(command)) return cannot;
  return mounted(at);
}

void mounts::unmountall() {
  // Newest first, so a mount inside another goes before its parent; MNT_DETACH lets a busy one go
  // too.
  for (auto at = mounts_.rbegin(); at != mounts_.rend(); ++at) umount2(at->c_str(), MNT_DETACH);
  mounts_.clear();
}

}  // namespace machine
