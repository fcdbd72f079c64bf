// The road an output takes to its path: the one choice between a new file (made, or put in
// the old output's place) and the old output itself written over.
#ifndef ENCODING_OUTPUT_ROAD_H
#define ENCODING_OUTPUT_ROAD_H

#include "encoding/output/target.h"

enum class outputroad {
  kCreate,    // nothing stands at the final target: a new file takes its name (replace.h)
  kReplace,   // an old regular output, replaced by a new file that takes its identity
              // (replace.h)
  kInPlace,   // an old regular output that a new file cannot stand in for: its text written
              // over, from a whole copy (inplace.h)
  kStraight,  // a device or a FIFO, written through its descriptor (straight.h)
};

// Which road the output resolved in t takes.
// - refused: the replacing road's open gave up because the folder refuses new files
//   (EACCES, EPERM, EROFS) or the new file could not be given the old owner; false before
//   it is tried.
// - In place: an old regular output on a mount point of its own, in an append-only folder,
//   behind a link whose final target has no name (t.follow), whose identity a new file could
//   not take (see identity.h), or refused.
// Returns the road; reads the old output's attributes (identity.h) but changes nothing.
outputroad chooseroad(const outputtarget& t, bool refused = false);

#endif
