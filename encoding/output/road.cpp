/*
 * Sorts a resolved target into its road by tests in order, the first match deciding.
 */
#include "encoding/output/road.h"

#include "encoding/output/identity.h"

outputroad chooseroad(const outputtarget& t, bool refused) {
  if (t.oldfd < 0) return outputroad::kCreate;
  if (!t.regular) return outputroad::kStraight;
  // The identity check stands last, so it runs only when no flag has decided.
  if (refused || t.nameless || t.mountpoint || t.appendonly || !cancarryidentity(t.oldfd, t.old))
    return outputroad::kInPlace;
  return outputroad::kReplace;
}
