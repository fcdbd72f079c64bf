// The output file: one pending output, written to a new hidden file beside its final target
// and renamed over it once synced, so that the output is either whole and on disk or untouched.
#ifndef ENCODING_OUTPUT_H
#define ENCODING_OUTPUT_H

#include <limits.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

enum class OutputResult {
  kWritten,    // the step succeeded; after commit, the output holds the whole text, on disk
  kSameFile,   // the output is the input file itself; nothing was touched
  kCantOpen,   // the output could not be opened or prepared; nothing was touched
  kCantWrite,  // a write, a sync, the close or the rename failed; nothing was committed
  kCantSync,   // committed, but the sync of the folder after the rename failed
  kHeld,       // ready() said no; nothing was committed
};

// One output on its way to its path. Steps, each once and in this order: open, write (any
// number of times), commit; abandon at any point (safe to repeat; the destructor runs it).
// After a failed step, only abandon is left. One pending output at a time per process: the
// signal cleanup it arms holds the name of one temporary file.
//
// Replacing (the usual way): the text goes to a new file ".NAME.XXXXXX" made in the folder
// of the output's final target, relative to a descriptor of that folder held for the whole
// run. commit syncs it, asks ready(), renames it over the target and syncs the folder. A new
// output is made with mode 0666, so that the umask or the folder's default ACL applies as to
// any new file; over an old output the file is made with mode 0600 and the old owner and
// group, and once written gets the old permission bits (0777), POSIX ACL (or none, as the
// old output had none) and user.* attributes. Other hard links of the old output keep the
// old bytes.
//
// Writing in place, as a plain open for writing does (ready() asked first, then the file cut
// and written, synced when regular): chosen by open when the output is not a regular file,
// when the new file could not carry the old one's owner, group or attributes (the runner is
// not root and does not own it or is not in its group; a chown refused; an attribute it may
// not read), when the output is a mount point, when its folder is append-only or refuses new
// files. Only then can a failure leave an incomplete output. The old output is opened as a
// plain open for writing would open it, under the kernel's rules for shared folders.
class pendingoutput {
 public:
  pendingoutput() = default;
  pendingoutput(const pendingoutput&) = delete;
  pendingoutput& operator=(const pendingoutput&) = delete;
  ~pendingoutput() { abandon(); }

  // Prepares path. input is the input file's stat: an output that is the same file (device
  // and inode, links followed) is refused with kSameFile before anything is opened for
  // writing. A symlink to an existing file is opened through the kernel, which applies its
  // symlink protections; a dangling symlink is followed hop by hop, under the same rule for
  // sticky world-writable folders, and its target is only made by the rename. ready is the
  // caller's last check before anything irreversible (never null). kWritten: ready to write.
  OutputResult open(const char* path, const struct stat& input, bool (*ready)());

  // True when open chose to write over the output itself rather than to replace it.
  bool inplace() const { return inplace_; }

  // True when that output is a regular file: from the first write on, a failure leaves the
  // old output cut short, so a caller that may still fail after it has begun must know.
  bool cutsinplace() const { return inplace_ && regular_; }

  // Appends n bytes. In place, the first call asks ready() (kHeld when it says no) and cuts
  // the output. Writeback to disk is started every few MiB. kWritten or kCantWrite.
  OutputResult write(const char* data, std::size_t n);

  // Makes the text the output's: sync, ready(), rename, folder sync (in place: ready() if
  // no write asked it yet, then sync and close). kWritten, kCantWrite, kHeld, or kCantSync.
  OutputResult commit();

  // Removes what this run made and has not committed, and closes every descriptor.
  void abandon();

  // The temporary file that abandon could not remove, or null.
  const char* leftover() const { return leftover_[0] != '\0' ? leftover_ : nullptr; }

 private:
  enum class State { kNone, kOpen, kCommitted, kDone };
  State state_ = State::kNone;
  bool inplace_ = false;
  bool existed_ = false;   // an old regular output is replaced: its identity is carried over
  bool regular_ = true;    // the output is a regular file (or absent)
  bool readied_ = false;   // in place: ready() said yes and the output was cut
  bool raced_ = false;     // prepare saw the name change under its checks
  bool syncdir_ = true;    // the folder descriptor can be synced (it is not O_PATH)
  bool (*ready_)() = nullptr;
  int dirfd_ = -1;         // the folder of the final target
  int fd_ = -1;            // the temporary file, or the output itself in place
  int oldfd_ = -1;         // the old output, opened for writing as a plain open does, or -1
  std::uint64_t written_ = 0;  // bytes written through fd_
  std::uint64_t flushed_ = 0;  // bytes whose writeback has been started
  char folder_[PATH_MAX] = ".";  // the folder as a path, for messages
  char name_[NAME_MAX + 1] = "";  // the final target's name in its folder
  char temp_[NAME_MAX + 1] = "";  // the temporary file's name in the folder, "" for none
  char leftover_[PATH_MAX + NAME_MAX + 2] = "";

  OutputResult prepare(const char* path, const struct stat& input);
  OutputResult preparefolder(const char* path);
  OutputResult followdangling(const char* path);
  OutputResult maketemp(mode_t mode);
  bool maywriteold(const struct stat& folder, const struct stat& file) const;
  bool droptemp();
  bool carryidentity();
  OutputResult cutinplace();
  void choose(bool inplace);
};

#endif
