// A file's stamp: its size and its modification and change times, which move with every
// write to it and every change of its status (a rename over its path, a chmod, a new link).
#ifndef ENCODING_STAMP_H
#define ENCODING_STAMP_H

#include <sys/stat.h>

// Whether `a` and `b`, two stats of files, carry the same stamp: the same size and the same
// modification and change times, to the nanosecond. The input's change check compares its
// stat at its open and at its end; the output's same-file check compares two files seen
// through different mounts.
//
// Returns: true when all three are equal. It says nothing of whether `a` and `b` are the
// same file (compare st_dev and st_ino for that).
inline bool samestamp(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

#endif
