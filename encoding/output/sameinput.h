// Whether an old output is the input itself: the same file, or, through a view of another
// mount, the same inode number and times, or the same bytes.
#ifndef ENCODING_OUTPUT_SAMEINPUT_H
#define ENCODING_OUTPUT_SAMEINPUT_H

#include <sys/stat.h>

#include "encoding/output/failure.h"

// What sameinput found.
enum class inputmatch {
  kInput,   // the output is the input: replacing it would lose the text
  kOther,   // another file
  kRaced,   // the output's name changed under the look: look again
  kFailed,  // the look failed: f says why
};

// Whether the old output at `path` is the input. `output`: the output's fresh stat
// (freshstat); `opened`: the input's stat at its open; `inputfd`: the input's descriptor,
// open for reading, or -1. The input's attributes are fetched fresh from `inputfd`.
// - kInput for the same device and inode.
// - Where either is seen through a view of another mount (FUSE such as bindfs, overlayfs, a
//   network filesystem; a filesystem that cannot be asked counts as one), also for a regular
//   file of the input's size with the same inode number and times to the nanosecond or,
//   where the view remaps those (bindfs --ctime-from-mtime, overlayfs with xino), with the
//   same bytes, read again from both. One that the runner may not read there (a view can
//   show permissions of its own) is the input when it has the input's inode number.
// - Elsewhere another device number is another file, however alike: a btrfs snapshot's
//   copy has the original's inode number and times.
// Returns: kInput, kOther, or kRaced. Errors: kFailed, `f` saying why (the open's errno for
// an output that may not be read).
inputmatch sameinput(const char* path, const struct stat& output, const struct stat& opened,
                     int inputfd, outputfailure& f);

#endif
