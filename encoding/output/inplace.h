// The road in place: an old regular output that a new file cannot stand in for keeps its old
// text until the new one is whole elsewhere, and is then written over.
#ifndef ENCODING_OUTPUT_INPLACE_H
#define ENCODING_OUTPUT_INPLACE_H

#include <limits.h>

#include <cstddef>
#include <cstdint>

#include "encoding/escapepath.h"
#include "encoding/output/failure.h"
#include "encoding/output/target.h"

class signalhold;

// The old output t.oldfd, written over from a whole copy of the new text. Each step takes
// the target it was opened for, and records a failure in f.
//
// open: makes the copy, an unnamed file (O_TMPFILE) that nothing outlives: in the output's
//   folder where it allows one, else in TMPDIR, else in /tmp. Where a temporary folder cannot
//   make unnamed files, a file made there under a hidden name loses it at once, the ending
//   signals held in between (only SIGKILL then can leave the name); the output's own folder
//   is never given such a name (it may be append-only).
//   Returns kOk, or kCantOpen where no copy can be made (f.where: the last folder tried).
// write: appends n bytes to the copy. kOk, or kCantWrite (f.where: the copy's folder).
// commit: the steps, each checked:
//   - the lock: waits for the exclusive lock of the output (flock), which another run writing
//     over it holds until its text is whole there and the output closed (a filesystem without
//     locks is written unlocked); an ending signal meanwhile ends the run, the output as it was;
//   - ready() (kHeld when it says no); the ending signals held;
//   - the name: the output's name, from the folder held since the open and looked at afresh
//     (past a view's cache), and a link's own path (t.path), must still lead to the file
//     opened (device and inode): one moved, removed or replaced while the run waited ends
//     with kCantWrite (f.words says so), nothing written; a folder that cannot be looked in
//     any more is a failed stat;
//   - the reservation, of what the old output does not hold, so that a full disk or a quota
//     shows before a byte of the old text goes: the parts it shares with another file
//     (a reflinked copy) unshared, its holes under the new text and the growth past its end
//     allocated (fallocate; a filesystem that does not tell its holes has the whole part
//     written over asked for). Where the filesystem cannot reserve space, its free space for
//     the runner (root's with the blocks kept for root) must hold the holes and the growth,
//     and the part past the old end is written first and synced; an overwrite then takes no
//     new space. A refusal or a signal frees what was taken (the holes punched again, the
//     growth cut back) and puts the old mtime back where the runner may set it (its owner,
//     or root); the ctime moves;
//   - the copy over the old text from its start, the cut of the rest, the sync;
//   - the name again, and the text read back where the runner may read the output: an
//     output moved, replaced, cut or written into by another program meanwhile ends with
//     kCantWrite, f.words saying where the text went; then the close.
//   A signal that came before the copy's first byte over the old text (the growth written
//   and synced included) ends the run with the old output whole; from that byte on the
//   signals are held until the process ends.
//   A SIGKILL or a lost machine leaves the output as the instant it came finds it: before
//   the first byte written to the output, the old output whole (what a reservation took
//   stays allocated to it); during the growth, where nothing can be reserved, the old text
//   whole followed by part or all of the new text's tail; from the first byte over the old
//   text to the cut, the new text's start over the old text; from the cut on, the whole new
//   text. A failing disk during the copy, or a disk filled meanwhile where every overwrite
//   takes new blocks (btrfs) or where nothing can be reserved, can leave it cut too.
//   Returns kOk, kCantWrite or kHeld.
// abandon: lets the copy go; safe to repeat.
class inplaceroad {
 public:
  inplaceroad() = default;
  inplaceroad(const inplaceroad&) = delete;
  inplaceroad& operator=(const inplaceroad&) = delete;
  ~inplaceroad();

  outputresult open(outputtarget& t, outputfailure& f);
  outputresult write(const char* data, std::size_t n, outputfailure& f);
  outputresult commit(outputtarget& t, outputfailure& f, bool (*ready)());
  void abandon(const outputtarget& t);

 private:
  int fd_ = -1;                     // the copy, open for reading and writing
  std::uint64_t written_ = 0;       // bytes written to the copy
  char copyfolder_[PATH_MAX] = "";  // the folder the copy is made in, for messages

  char words_[PATH_MAX * kEscapedByte + 128] = "";  // the reason of a change found after the sync

  bool makecopy(const outputtarget& t);
  bool heldwhole(const outputtarget& t, outputfailure& f);
  outputresult endbysignal(const outputtarget& t, outputfailure& f, signalhold& hold);
  outputresult recordcopyfailure(outputfailure& f, const char* call, outputresult result);
  outputresult recordrangefailure(outputfailure& f, const char* call);
};

#endif
