// Descriptor helpers that the output's rooms share: the same file, a descriptor's /proc
// name, a checked close, a lock, a fresh look at a file and a whole write.
#ifndef ENCODING_OUTPUT_FILES_H
#define ENCODING_OUTPUT_FILES_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

// Whether a and b are one file: the same device and inode.
bool samefile(const struct stat& a, const struct stat& b);

// Writes the kernel's name for descriptor fd, "/proc/self/fd/N", into out (room bytes): a
// link to an unnamed file can be made through it, and it reads as the file's path.
void procname(int fd, char* out, std::size_t room);

// Closes fd and sets it to -1. False when the close failed (errno set): a close is where a
// network filesystem may report a failed write first.
bool closechecked(int& fd);

// How a lock on a file came out: taken, held through another open of it, or not to be had.
enum class lockstate { kTaken, kHeld, kNone };

// Takes the exclusive lock of the open file fd without waiting. The lock (flock) belongs to
// the open file, so whatever ends its run, SIGKILL included, lets it go. Through a FUSE view
// the kernel keeps such locks itself, for the view's files.
lockstate lockfile(int fd);

// Waits for the exclusive lock of the open file fd (flock), so that runs over one output take
// turns, whichever road each takes; the lock goes with the file's close, however the run
// ends. A filesystem without locks is written unlocked. False (errno set) when the lock is
// refused otherwise (a failing disk's EIO).
bool waitforturn(int fd);

// What statx tells of a file beyond its stat: its attributes (STATX_ATTR_*), and which of
// them the filesystem reports at all.
struct fileattributes {
  std::uint64_t set = 0;
  std::uint64_t known = 0;
};

// Fills st (and attributes, when not null) from statx of a file: path from at, or at itself
// with AT_EMPTY_PATH; flags as statx takes them. 0, or -1 with errno set.
int filestat(int at, const char* path, int flags, struct stat& st,
             fileattributes* attributes = nullptr);

// filestat from a fresh look (AT_STATX_FORCE_SYNC): a view that keeps what it shows for a
// while (FUSE) asks its server again, as does a network filesystem.
int freshstat(int at, const char* path, int flags, struct stat& st);

// Whether error says that a filesystem cannot make unnamed files (O_TMPFILE); a kernel
// without O_TMPFILE reads it as a folder opened for writing (EISDIR).
bool unnamedrefused(int error);

// Writes the n bytes at data to fd, through short writes and interruptions. True when all
// went; else false with errno set (ENOSPC for a regular file that takes nothing).
bool writeall(int fd, const char* data, std::size_t n);

#endif
