// Where the output's name ends: at the input path's first dot, wherever it stands. When that
// dot stands in a folder of the path rather than in the file's own name, the output does not
// land beside the input (dir.old/notes gives dir.dnc, /home/jane.doe/x.txt gives
// /home/jane.dnc) or is named only .dnc (./notes.txt, ../x/a.txt); the driver says so.
#ifndef ENCODING_FIRSTDOT_H
#define ENCODING_FIRSTDOT_H

#include <cstddef>

// A part of a path: `length` bytes from byte `start`. A `length` of 0 is no part.
struct pathpart {
  std::size_t start = 0;
  std::size_t length = 0;
};

// The folder of the `n` bytes at `path` in which the first dot stands: from the byte after
// the slash before that dot (or the path's start) up to the slash after it, that slash
// included ("./" of ./a.txt, "jane.doe/" of /home/jane.doe/x.txt). No part (length 0) when
// the path has no dot or no slash follows its first dot: the output then lands beside the
// input, as a.txt gives a.dnc. `path` may hold NUL bytes: `n` says where it ends.
//
// Errors: none; it allocates nothing and reads only the n bytes.
pathpart dotfolder(const char* path, std::size_t n);

#endif
