// The hidden names a run gives its files beside an output, ".NAME.encode-XXXXXX", and the
// sweep that removes what ended runs left under them.
#ifndef ENCODING_OUTPUT_HIDDENNAME_H
#define ENCODING_OUTPUT_HIDDENNAME_H

#include <limits.h>
#include <sys/types.h>

#include <cerrno>

#include "encoding/output/cleanup.h"

// Writes a hidden name for the output name into out (NAME_MAX + 1 bytes): ".", the name (its
// start, where the whole would not fit one path component), the tag ".encode-" that marks
// the file as this tool's, and six random letters or digits (from the kernel's random
// source, or from the clock where it has none to give: exclusive creation makes any name
// safe, randomness only makes it quick).
void hiddenname(const char* name, char* out);

// Whether entry is a hidden name that hiddenname makes for the output name.
bool ishiddenname(const char* entry, const char* name);

// Removes the hidden files of name's pattern in the folder dirfd that ended runs left
// (SIGKILL, a signal no handler can take, a lost machine): each run locks its file (flock) for
// as long as the file exists, so a file whose lock can be taken has no run. Only a regular
// file with one link is removed, whose owner a run of this runner gives its file (its own;
// for root, root's or owner, the old output's owner), and whose name still leads to the file
// locked. One that a run holds, another user's, or one that cannot be opened or removed,
// stays; a folder that may not be read is not looked at.
void removeleftovers(int dirfd, const char* name, uid_t owner);

// Tries make(hidden) (an exclusive create, or a link) with fresh hidden names of the output
// name, new letters while the name stands (EEXIST), a hundred times at most.
// - The ending signals wait during each try (held here, or by the caller's hold when one
//   is given and held), so that a name that make keeps for the signal cleanup goes with the
//   file it names.
// Returns make's last answer; false with errno set.
template <typename Make>
bool takehiddenname(const char* name, Make make, const signalhold* held = nullptr) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    char hidden[NAME_MAX + 1];
    hiddenname(name, hidden);
    if (held == nullptr || !held->held()) {
      signalhold hold;
      if (!hold.held()) return false;
      if (make(static_cast<const char*>(hidden))) return true;
    } else if (make(static_cast<const char*>(hidden))) {
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

#endif
