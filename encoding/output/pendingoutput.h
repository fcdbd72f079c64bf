// The output file: one pending output, written to a new file in the folder of its final
// target and put in its place once whole and synced, so that it is either whole and on disk
// or untouched.
#ifndef ENCODING_OUTPUT_PENDINGOUTPUT_H
#define ENCODING_OUTPUT_PENDINGOUTPUT_H

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "encoding/output/failure.h"
#include "encoding/output/target.h"

// One output on its way to its path. Steps, each once and in this order: open, write (any
// number of times), commit; abandon at any point (safe to repeat; the destructor runs it).
// A step out of this order (a write or a commit after the commit or after a failed step, a
// second open) is refused with its failure result and EBADF, and touches no file. One
// pending output at a time per process: the signal cleanup it arms holds the name of one
// file.
//
// Replacing (the usual way): the text goes to an unnamed file (O_TMPFILE) made in the folder
// of the output's final target, relative to a descriptor of that folder held for the whole
// run, so that whatever ends the run before the commit, nothing of it stays behind. commit
// syncs it, asks ready(), gives it a hidden name ".NAME.encode-XXXXXX" (XXXXXX: six random
// letters and digits) and renames that over the target, or links a new output straight to
// its name, then syncs the folder. Where the filesystem cannot make unnamed files, or no link to
// one could be made (no /proc, and the kernel refuses a link from the descriptor), the file is made
// under the hidden name from the start, and the signal cleanup removes it. The new file is locked
// (flock) by its run for as long as it exists; a run that makes a named one first removes the
// hidden files of the same output that no run holds and that a run of this runner could have made
// (its own; for root, root's or the old output's owner's), which runs that ended by SIGKILL or a
// lost machine left. A new output is made with mode 0666, so that the umask or the folder's default
// ACL applies as to any new file; over an old output the file is made with mode 0600 and the old
// owner and group, and once written gets the old permission bits (0777), POSIX ACL (or none, as the
// old output had none) and user.* attributes. Other hard links of the old output keep the old
// bytes.
//
// Writing in place: chosen when resolvetarget chooses it, and when the folder refuses new
// files (EACCES, EPERM, EROFS) or the new file could not be given the old owner. A device or
// a FIFO is written straight, as a plain open for writing does, ready() asked before the
// first byte. A regular output keeps its old text until the new one is whole: the text goes
// to an unnamed copy first (in the output's folder where it allows one, else in TMPDIR, else
// in /tmp; open says kCantOpen where none can be made), and commit waits for its turn at
// the output (flock, which another run writing over it holds until its text is whole there
// and the output closed), asks ready(), holds the ending signals, reserves the space in the
// output (fallocate), writes the copy over the old text, cuts the rest and syncs. Only SIGKILL, a
// lost machine or a failing disk during that copy can leave it cut (and a copy-on-write filesystem,
// where an overwrite takes new space that fallocate does not reserve, running out of it).
class pendingoutput {
 public:
  pendingoutput() = default;
  pendingoutput(const pendingoutput&) = delete;
  pendingoutput& operator=(const pendingoutput&) = delete;
  ~pendingoutput() { abandon(); }

  // Prepares path (see resolvetarget) and opens the file to write. input is the input
  // file's stat and inputfd its descriptor (-1 for none); ready is the caller's last check
  // before anything irreversible (never null). kOk: ready to write; else kSameFile or
  // kCantOpen, nothing touched.
  OutputResult open(const char* path, const struct stat& input, int inputfd, bool (*ready)());

  // True when open chose to write over the output itself rather than to replace it.
  bool inplace() const { return target_.road == Road::kInPlace; }

  // Appends n bytes: kOk, or kCantWrite. In place, the first call asks ready() before
  // any byte goes (kHeld when it says no), and then cuts a regular output. Writeback of a
  // regular file to disk is started every 8 MiB.
  OutputResult write(const char* data, std::size_t n);

  // Makes the text the output's: sync, ready(), link and rename, folder sync (in place:
  // ready() if no write asked it yet, then sync and close). kOk, kCantWrite, kHeld, or
  // kCantSync (the output holds the whole text, but the folder's sync failed). The ending
  // signals wait from just before the link: one that came before the rename (for a new
  // output, its link) ends the process by that signal, the output untouched; from the rename
  // on they stay held until the process ends, so that it ends by its status.
  OutputResult commit();

  // Removes what this run made and has not committed, and closes every descriptor.
  void abandon();

  // The call that the last failed step failed in, and its errno.
  const outputfailure& failure() const { return failure_; }

  // The file that abandon could not remove, or null.
  const char* leftover() const { return leftover_[0] != '\0' ? leftover_ : nullptr; }

 private:
  // What the fields hold in each state. Throughout, temp_ is the name this run gave the new
  // file in target_'s folder ("" while it has none), for the signal cleanup too.
  enum class State {
    kNone,       // nothing held
    kOpen,       // target_ is resolved and fd_ is the file to write: the new file (unnamed,
                 // or named temp_); in place, the unnamed copy (the old output untouched in
                 // target_.oldfd), or a device or a FIFO itself, not written yet
    kStarted,    // straight to a device or a FIFO: ready() said yes; fd_ is written
    kCommitted,  // the output holds the text; after the folder's sync, nothing is held
    kAbandoned,  // nothing is held; what this run made is removed, or named in leftover_;
                 // open is refused, as every other step
  };
  State state_ = State::kNone;
  outputtarget target_;
  bool (*ready_)() = nullptr;
  int fd_ = -1;
  std::uint64_t written_ = 0;  // bytes written through fd_
  std::uint64_t flushed_ = 0;  // bytes whose writeback has been started
  char temp_[NAME_MAX + 1] = "";
  outputfailure failure_;
  char leftover_[PATH_MAX + NAME_MAX + 2] = "";

  OutputResult maketemp(mode_t mode);
  OutputResult makenamed(mode_t mode);
  OutputResult giveup(const char* call, OutputResult result);
  bool droptemp();
  bool linkas(const char* name);
  template <typename Make>
  bool takename(Make make);
  void keepname(const char* name);
  OutputResult place();
  OutputResult placed();
  OutputResult giveupheld(const sigset_t& old, const char* call);
  OutputResult endbysignal(const sigset_t& old, const char* call);
  OutputResult putinplace();
  OutputResult makecopy();
  int outputfolder() const;
  OutputResult startstraight();
  OutputResult writeover();
  // Written in place straight to the output: a device or a FIFO, which has no old text.
  bool straight() const { return inplace() && !target_.regular; }
};

#endif
