// Resolving an output path: the folder and name of its final target, links followed, and
// the way to write it (a new file, a replacement, or the old output written in place).
#ifndef ENCODING_OUTPUT_TARGET_H
#define ENCODING_OUTPUT_TARGET_H

#include <limits.h>
#include <sys/stat.h>

#include "encoding/output/failure.h"

enum class Road {
  kCreate,   // nothing stands at the final target: a new file takes its name
  kReplace,  // an old regular output, replaced by a new file that takes its identity
  kInPlace,  // the old output itself is cut and written, as a plain open for writing does
};

// What resolvetarget found. The descriptors are the holder's (closetarget closes them).
struct outputtarget {
  Road road = Road::kCreate;
  bool regular = true;           // the output is a regular file, or absent
  bool syncable = true;          // dirfd can be synced itself (it is not an O_PATH descriptor)
  int dirfd = -1;                // the final target's folder (in place: the folder whose
                                 // name must still lead to the old output); -1 for none
  bool follow = false;           // in place: name is a link, followed to the old output
  int oldfd = -1;                // the old output, opened for writing; -1 for kCreate
  struct stat old {};            // the old output's stat (kReplace, kInPlace)
  char folder[PATH_MAX] = ".";   // the folder as a path, for messages only
  char name[NAME_MAX + 1] = "";  // the final target's name in dirfd
};

// Resolves path for writing. input is the input file's stat at its open and inputfd its
// descriptor, open for reading (-1 for none). An output that is the input is refused with
// kSameFile before anything is opened for writing: the same file (links followed) or, where
// either is seen through a view of another mount (FUSE, overlayfs, a network filesystem), a
// file of the same size with the same inode number and times, or else with the same bytes,
// read again from both (so an old output there that holds exactly the input's bytes is taken
// as the input; one that the runner may not read there, as a view can show permissions of
// its own, is the input when it has the input's inode number, and else kCantOpen with the
// open's errno). Both sides' attributes are fetched fresh (AT_STATX_FORCE_SYNC). An existing
// output is opened for writing without being created or cut: a plain name from its folder, a
// symlink through the kernel (which applies its rules for links), then named from the
// descriptor; the kernel's rules for opening existing files in shared sticky folders are
// applied as a plain open would apply them. A dangling symlink is followed hop by hop, under
// the kernel's rule for links in sticky world-writable folders, to the name that does not
// exist yet (kCreate there). In place is chosen for an output that is not a regular file, a
// link whose target cannot be named, a mount point, an append-only folder, and an old output
// whose identity a new file could not take. A name that changes under the checks is looked
// at again, three times. kOk with t filled, kSameFile or kCantOpen (f says why, t holds
// nothing).
OutputResult resolvetarget(const char* path, const struct stat& input, int inputfd, outputtarget& t,
                           outputfailure& f);

// Turns a resolved replacement into a write in place: the old output's descriptor is the
// one to write; for a regular output the folder stays, for the check that its name still
// leads there (a device or a FIFO lets it go).
void writeinplace(outputtarget& t);

// Closes what t holds and marks it empty.
void closetarget(outputtarget& t);

#endif
