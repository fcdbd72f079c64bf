// A file's stamp: its size and its modification and change times, which move with every
// write to it and every change of its status. Shared by the input's change check and the
// output's check for the input seen through another mount.
#ifndef ENCODING_STAMP_H
#define ENCODING_STAMP_H

#include <sys/stat.h>

// True when a and b have the same size and the same modification and change times, to the
// nanosecond. Says nothing of whether they are the same file.
inline bool samestamp(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

#endif
