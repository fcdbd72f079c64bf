#include "encoding/output/road.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "encoding/output/identity.h"

namespace {

// Whether the old output is a mount point of its own: a rename over it would fail.
bool mountpoint(const outputtarget& t) {
  struct statx self;
  if (statx(t.dirfd, t.name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &self) == 0 &&
      (self.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (self.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return t.folderdev != t.old.st_dev;
}

// Whether the folder takes no renames or removals (chattr +a).
bool appendonly(const outputtarget& t) {
  struct statx holder;
  return statx(t.dirfd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &holder) == 0 &&
         (holder.stx_attributes & STATX_ATTR_APPEND) != 0;
}

}  // namespace

outputroad chooseroad(const outputtarget& t, bool refused) {
  if (t.oldfd < 0) return outputroad::kCreate;
  if (!t.regular) return outputroad::kStraight;
  if (refused || t.follow || mountpoint(t) || appendonly(t) || !cancarryidentity(t.oldfd, t.old))
    return outputroad::kInPlace;
  return outputroad::kReplace;
}
