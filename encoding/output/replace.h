// The replacing road: the text goes to a new file in the folder of the output's final target,
// which takes the output's name only once it is whole and synced.
#ifndef ENCODING_OUTPUT_REPLACE_H
#define ENCODING_OUTPUT_REPLACE_H

#include <limits.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "encoding/output/failure.h"
#include "encoding/output/road.h"
#include "encoding/output/target.h"

class signalhold;

// A new output, or an old regular one (t.oldfd open) replaced by a new file that takes its
// identity. The steps are those of every road (road.h); the mechanism is told at the top of
// replace.cpp.
class replacingroad {
 public:
  // Empty until open. Not copied: it holds descriptors, which the destructor closes.
  replacingroad() = default;
  replacingroad(const replacingroad&) = delete;
  replacingroad& operator=(const replacingroad&) = delete;
  ~replacingroad();

  // Sweeps what ended runs left under the output's hidden names (hiddenname.h), then makes
  // the new file in t.dirfd: unnamed where it can be linked later, else under a hidden name
  // that the signal cleanup removes; locked by this run while it exists. Mode 0666 for a new
  // output (the umask or the folder's default ACL applies), 0600 and the old owner and group
  // over an old one. `expected` bytes (0: none) are reserved in it up front; a filesystem
  // that cannot, or has no room for the estimate, is written as it is.
  // Returns: kOk. Errors: kCantOpen; refused() then says whether the old output is to be
  // written in place instead.
  outputresult open(outputtarget& t, bool (*ready)(), std::uint64_t expected);

  // After a failed open: true when the folder refuses new files (EACCES, EPERM, EROFS) or
  // the new file could not be given the old owner, and nothing of this road is left.
  bool refused() const { return refused_; }

  // Appends `n` bytes; the writeback of every 8 MiB is started, so that the commit's sync
  // waits for the tail. Returns: kOk. Errors: kCantWrite.
  outputresult write(const char* data, std::size_t n);

  // Puts the new file at the output's name: the old output's lock waited for, its identity
  // carried (identity.h), the reservation's rest cut, fsync, ready(), the link (a new output)
  // or a hidden name and the rename over the target, the folder's sync, the close. Other
  // hard links of an old output keep the old bytes.
  // Returns: kOk; kCantSync (the output holds the whole text; the folder's sync failed);
  // kHeld (ready() said no). Errors: kCantWrite, nothing committed.
  // Signals: an ending signal before the step that changes the target ends the process by
  // that signal, the target untouched; from that step on they are held until the process
  // ends, so that it ends by its status.
  outputresult commit();

  // Closes the new file and removes its hidden name; safe to repeat. A name that could not
  // be removed is failure().leftover().
  void abandon();

  // Why the last failed step failed; the file an abandon could not remove.
  const outputfailure& failure() const { return failure_; }

 private:
  outputtarget* target_ = nullptr;  // the target opened for; the pending output's
  bool (*ready_)() = nullptr;       // the caller's last check before the target changes
  outputfailure failure_;           // see failure()
  int fd_ = -1;                     // the new file, open for writing; -1 once closed
  std::uint64_t written_ = 0;       // bytes written to it
  std::uint64_t flushed_ = 0;       // bytes whose writeback has been started
  bool refused_ = false;            // see refused()
  bool reserved_ = false;           // space was reserved past the file's end
  char hidden_[NAME_MAX + 1] = "";  // its hidden name in the target's folder; "" while none

  // Reserves `expected` bytes past the new file's end (fallocate), where there is room.
  void reserve(std::uint64_t expected);

  // Makes the new file unnamed (O_TMPFILE), or, where that cannot be linked later, named
  // (makenamed). Returns: kOk. Errors: kCantOpen, errno set, `call` the failed call.
  outputresult makeunnamed(mode_t mode, const char*& call);

  // Makes the new file under a hidden name, locked, armed for the signal cleanup.
  // Returns: kOk. Errors: kCantOpen, errno set, `call` the failed call.
  outputresult makenamed(mode_t mode, const char*& call);

  // Links the unnamed file to `name` in the folder. False with errno set (EEXIST: it stands).
  bool linkas(const char* name);

  // Takes `name` as the new file's hidden name, this run's and the signal cleanup's.
  // Called with the signals held.
  void keepname(const char* name);

  // Lets the hidden name go: no longer this run's to remove. Called with the signals held.
  void forgetname();

  // The text is at the target: the signals held for good, the folder synced, the file
  // closed. Returns: kOk. Errors: kCantSync.
  outputresult syncfolder(signalhold& hold);

  // Removes the new file after a failed step, errno kept. Returns: `result`.
  outputresult dropfile(outputresult result);

  // Drops the new file and lets a waiting ending signal in, which ends the process; should
  // it return, `call` is recorded as interrupted. Returns: kCantWrite.
  outputresult endbysignal(signalhold& hold, const char* call);
};

static_assert(isroad<replacingroad>::value, "the replacing road has every road's steps");

#endif
