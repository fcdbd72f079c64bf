// The replacing road: the text goes to a new file in the folder of the output's final target,
// which takes the output's name only once it is whole and synced.
#ifndef ENCODING_OUTPUT_REPLACE_H
#define ENCODING_OUTPUT_REPLACE_H

#include <limits.h>

#include <cstddef>
#include <cstdint>

#include "encoding/output/failure.h"
#include "encoding/output/target.h"

class signalhold;

// A new output, or an old regular one replaced (t.oldfd open). Each step takes the target it
// was opened for, and records a failure in f.
//
// open: makes the new file relative to t.dirfd, held for the whole run (a folder moved or
//   swapped meanwhile cannot redirect a later step), after the sweep of what ended runs left
//   under the output's hidden names (hiddenname.h). Unnamed (O_TMPFILE) where the filesystem
//   can make it and a link to it can be made later (through /proc, or from the descriptor),
//   so that whatever ends the run before the commit, nothing of it stays; else under a hidden
//   name, removed by the signal cleanup (cleanup.h), armed for it. Either is locked (flock)
//   by its run for as long as it exists. A new output is made with mode 0666, so that the
//   umask or the folder's default ACL applies as to any new file; over an old output with
//   mode 0600 and the old owner and group.
//   expected (0 for none): the bytes the text is expected to take, reserved in the new file
//   up front (fallocate) so that the filesystem allocates them at once; the commit cuts the
//   rest. A filesystem that cannot reserve, or has no room for the estimate (which a text
//   can need less than), is written as it is: its writes say whether the text fits.
//   Returns kOk or kCantOpen. refused() after kCantOpen says that the folder refuses
//   new files (EACCES, EPERM, EROFS) or that the old owner could not be given: the old output is to
//   be written in place, and nothing of this road is left.
// write: appends n bytes; the writeback of every 8 MiB is started, so that the commit's sync
//   waits for the tail. kOk, or kCantWrite.
// commit: the steps, each checked: the old output's lock (flock), waited for as the road in
//   place waits for it (inplace.h), so that runs over one output take turns whatever road
//   each takes; the old output's identity carried (permission bits, ACL, user.* attributes
//   and the rest, identity.h), the cut of what a reservation left past the text, fsync,
//   ready() (kHeld when it says no), the
//   ending signals held, a link to a hidden name (an unnamed file), a rename over the target
//   (a new output is linked straight to its name), the folder's sync, the close.
//   The ending signals wait from just before the link: one that came before the step that
//   changes the target ends the process by that signal, the target untouched; from that step
//   on they are held until the process ends, so that it ends by its status.
//   Returns kOk, kCantWrite, kHeld, or kCantSync (the output holds the whole text, but the
//   folder's sync failed). Other hard links of an old output keep the old bytes.
// abandon: removes the new file (closes it; removes its hidden name), safe to repeat.
//   leftover() then names the hidden name that could not be removed, or is null.
class replacingroad {
 public:
  replacingroad() = default;
  replacingroad(const replacingroad&) = delete;
  replacingroad& operator=(const replacingroad&) = delete;
  ~replacingroad();

  outputresult open(outputtarget& t, outputfailure& f, std::uint64_t expected);
  bool refused() const { return refused_; }
  outputresult write(const char* data, std::size_t n, outputfailure& f);
  outputresult commit(outputtarget& t, outputfailure& f, bool (*ready)());
  void abandon(const outputtarget& t);
  const char* leftover() const { return leftover_[0] != '\0' ? leftover_ : nullptr; }

 private:
  int fd_ = -1;                       // the new file, open for writing; -1 once closed
  std::uint64_t written_ = 0;         // bytes written to it
  std::uint64_t flushed_ = 0;         // bytes whose writeback has been started
  bool refused_ = false;              // see refused()
  bool reserved_ = false;             // space was reserved past the file's end
  char temp_[NAME_MAX + 1] = "";      // its hidden name in t's folder; "" while it has none
  char leftover_[NAME_MAX + 1] = "";  // the hidden name abandon could not remove

  void reserve(std::uint64_t expected);
  outputresult makeunnamed(outputtarget& t, mode_t mode, const char*& call);
  outputresult makenamed(outputtarget& t, mode_t mode, const char*& call);
  bool linkas(const outputtarget& t, const char* name);
  void keepname(const outputtarget& t, const char* name);
  void forgetname();
  outputresult synced(const outputtarget& t, outputfailure& f, signalhold& hold);
  outputresult dropped(const outputtarget& t, outputresult result);
  outputresult endbysignal(const outputtarget& t, outputfailure& f, signalhold& hold,
                           const char* call);
};

#endif
