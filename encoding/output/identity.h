// The identity of an output that a replacement carries over: owner, group, permission bits,
// POSIX ACL, user.* attributes, and where the run may set them security labels, trusted.*
// attributes and inode flags.
#ifndef ENCODING_OUTPUT_IDENTITY_H
#define ENCODING_OUTPUT_IDENTITY_H

#include <sys/stat.h>

// True when a new file made by this runner can take the identity of old, open on oldfd: the
// runner is root, or owns old and is in its group, and every attribute to carry can be read
// (a user.* attribute needs read access to the file). False also when the attributes cannot
// be listed. A false answer means: write the old output in place, never replace it.
bool cancarryidentity(int oldfd, const struct stat& old);

// Gives fd the owner and group of old, where they differ. False (errno set) when the kernel
// refuses, as for an owner that this user namespace cannot name.
bool giveowner(int fd, const struct stat& old);

// Sets the user.* attributes, the access ACL (or its absence: an ACL inherited from the
// folder goes when the old output had none) and the 0777 permission bits of the file open on
// oldfd onto fd; the set-user-ID, set-group-ID and sticky bits are not carried. Where the
// runner's rights, the security module and the filesystem let it, also the security.*
// attributes (not file capabilities, nor the IMA and EVM records of the old bytes), the
// trusted.* ones (not overlayfs's) and the inode flags but immutable, append-only and
// no-copy-on-write; what they refuse is left. Attributes first: once the bits are the old
// ones, the runner may no longer set them. Null when all that must be is carried; else the
// name of the call that failed, errno set.
const char* carryidentity(int oldfd, int fd);

#endif
