// Resolving an output path, the entry point for its tests: the kernel's rules for a file
// found in a sticky folder, given their setting. Not for callers.
#ifndef ENCODING_OUTPUT_TARGET_INTERNAL_H
#define ENCODING_OUTPUT_TARGET_INTERNAL_H

#include <sys/stat.h>
#include <sys/types.h>

// Whether the kernel lets runner reach file in folder under the rule of its kind, as the
// fs.protected_* setting (setting: 0, 1 or 2) that governs that kind has it:
// - a symlink (fs.protected_symlinks) is followed unless the folder is sticky and
//   world-writable, the setting is not 0, and the link is neither runner's nor the folder
//   owner's;
// - a regular file or a FIFO (fs.protected_regular, fs.protected_fifos) is opened with
//   O_CREAT unless the folder is sticky, the setting is not 0, the file is neither runner's
//   nor the folder owner's, and the folder is world-writable, or group-writable with the
//   setting 2;
// - any other kind of file (a device) is opened with O_CREAT unless the folder is sticky and
//   world-writable and the file is neither runner's nor the folder owner's, whatever the
//   setting: no setting turns that rule off.
bool stickyallows(const struct stat& folder, const struct stat& file, int setting, uid_t runner);

#endif
