// What a test needs of the machine: root, a mount namespace of its own and the mounts made
// in it (tmpfs, a loop image of ext4, XFS or btrfs, a bindfs view, a bind mount), the
// programs that make them; each asked once, and where it cannot be had, the reason a skip
// gives, naming what is missing.
#ifndef TESTS_MACHINE_H
#define TESTS_MACHINE_H

#include <string>
#include <vector>

namespace machine {

// Whether this process runs as root (effective user 0): only root may mount, give a file
// to another user or run the tool as one.
bool root();

// The reason of a test that needs root, where this process is not: "needs root: only root
// may WHAT". A user who can make a namespace of its own (`unshare -Urm`) still lacks root.
std::string needsroot(const std::string& what);

// Where program name is: on PATH, else in /usr/sbin or /sbin (where mkfs.ext4 and fsfreeze
// live, off a user's PATH). "" when it is nowhere.
std::string program(const std::string& name);

// This process in a private mount namespace of its own (mounts propagate neither way),
// whatever it was in; for a child before its exec. A user who is not root gets it with a
// user namespace of its own, its user and group mapped to themselves: there it may mount a
// tmpfs, bind mounts and a tmpfs over /proc, while its files keep their owners and the
// programs it runs are the same user (their rights dropped at the exec). Loop devices,
// FUSE (where /dev/fuse is root's), mount(8) and giving files away still need root.
// Returns false with errno where the kernel refuses (EPERM, or EINVAL in a process with
// threads).
bool privatemounts();

// The mounts one test makes, in a mount namespace of the test process's own (made once, on
// the first mount); each unmounted by unmountall or the destructor, the last first.
//
// Each call returns "" when mounted, else the reason it cannot be had here, for the skip:
// needs root, a program missing, or what the kernel refused. A set-up step that must work
// wherever the mount can be had (mkdir of at, mkfs of an image) failing is also the test's
// failure. `at` is a folder (made when missing), relative to the current one or absolute.
class mounts {
 public:
  mounts() = default;
  mounts(const mounts&) = delete;
  mounts& operator=(const mounts&) = delete;
  ~mounts() { unmountall(); }

  // A tmpfs with options ("size=64k").
  std::string tmpfs(const std::string& at, const std::string& options);

  // A loop-mounted image of filesystem fs (root only: mount(8) attaches the loop device) ("ext4",
  // "xfs", "btrfs"): the file image, size bytes ("256m"), made with mkfs.FS and its options ("-O
  // ^extent", or none).
  std::string image(const std::string& fs, const std::string& image, const std::string& size,
                    const std::string& at, const std::string& options = "");

  // A bindfs view of folder from, with bindfs's options ("--ctime-from-mtime"); for a user,
  // only where it may open /dev/fuse.
  std::string bindfs(const std::string& from, const std::string& at,
                     const std::string& options = "");

  // A bind mount of from (a file or a folder), on at of the same kind (not made).
  std::string bind(const std::string& from, const std::string& at);

  // The mount that command (a shell command line, run in the current folder) makes on at;
  // cannot is the reason when it fails. Root only: mount(8) runs without a user
  // namespace's rights.
  std::string command(const std::string& command, const std::string& at, const std::string& cannot);

  // Unmounts every mount made here, the last first (lazily: a file still open keeps it).
  void unmountall();

 private:
  // The namespace, asked once a process: "" when the process has its own.
  static std::string own();
  // Records at (made absolute from the current folder) as mounted; "".
  std::string mounted(const std::string& at);
  // Makes folder at when missing; false (a test failure) when it cannot.
  static bool folder(const std::string& at);

  std::vector<std::string> mounts_;  // absolute paths, in the order mounted
};

}  // namespace machine

#endif
