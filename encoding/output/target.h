// Resolving an output path: the folder and name of its final target, links followed, and
// the old output there, open for writing.
#ifndef ENCODING_OUTPUT_TARGET_H
#define ENCODING_OUTPUT_TARGET_H

#include <limits.h>
#include <sys/stat.h>

#include "encoding/output/failure.h"

// What resolvetarget found. The descriptors are the holder's (closetarget closes them).
struct outputtarget {
  bool regular = true;           // the output is a regular file, or absent
  bool syncable = true;          // dirfd can be synced itself (it is not an O_PATH descriptor)
  bool nameless = false;         // name is a link whose final target has no name of its own:
                                 // followed, it must lead to oldfd (written in place)
  int dirfd = -1;                // the final target's folder (when nameless, the link's); -1
                                 // for a device or a FIFO
  int oldfd = -1;                // the old output, opened for writing; -1 when there is none
  struct stat old {};            // the old output's stat (with oldfd)
  bool mountpoint = false;       // the old output is a mount point of its own (unless
                                 // nameless)
  bool appendonly = false;       // dirfd's folder takes no renames or removals (chattr +a)
  char folder[PATH_MAX] = ".";   // the folder as a path, for messages only
  char name[NAME_MAX + 1] = "";  // the final target's name in dirfd
  char path[PATH_MAX] = "";      // a link's own path, as given, when folder and name are its
                                 // final target's (else ""): followed, it must lead to oldfd
};

// Resolves `path` for writing into `t`: the folder and name of its final target, and the
// old output there. `input`: the input's stat at its open; `inputfd`: its descriptor, open
// for reading, or -1.
// - The input as output (sameinput.h) is refused before anything is opened for writing.
//   Attributes are fetched fresh (AT_STATX_FORCE_SYNC).
// - An existing output is opened for writing, neither created nor cut: a plain name from
//   its folder, a symlink through the kernel (which applies its rules for links), its final
//   target then named from the descriptor. The kernel's rules for opening existing files in
//   shared sticky folders apply as to a plain open.
// - A dangling symlink is followed hop by hop, under the kernel's rule for links in sticky
//   world-writable folders, to the name that does not exist yet (no oldfd).
// - A name that changes under the checks is looked at again, three times.
// Returns: kOk with `t` filled; kSameFile; kCantOpen (`f` says why), `t` empty then.
outputresult resolvetarget(const char* path, const struct stat& input, int inputfd, outputtarget& t,
                           outputfailure& f);

// Closes the descriptors `t` holds and empties it. Safe on an empty target.
void closetarget(outputtarget& t);

#endif
