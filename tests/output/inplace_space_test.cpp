// The space the road in place takes, on each kind of filesystem (loop images of XFS with
// reflink and ext4 with and without extents): a text that needs no new space is written on a
// full disk; one that does is refused before a byte of the old text goes, where the old
// output shares its blocks with another file as well, and the old output then keeps its
// bytes, its blocks (those a refused reservation took inside its holes freed again) and its
// mtime. Where nothing can be reserved, the free space counted is the runner's (root may use
// the blocks kept for root) against what the old output does not hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "tests/machine.h"
#include "tests/output/diskspace.h"
#include "tests/output/inplacefolder.h"
#include "tests/runtool.h"

namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

// A text of about `bytes` bytes, its encoding about 2.5 times as long.
std::string textof(std::uint64_t bytes) {
  std::string t;
  while (t.size() < bytes) t += runtool::streamedtext();
  return t.substr(0, t.rfind('\n', bytes) + 1);
}

// What the old output is before the run.
enum class old {
  kPlain,   // `size` bytes written
  kShared,  // `size` bytes written, its blocks shared with box/share (FICLONE)
  kSparse,  // `size` bytes long, one block of it written
  kHoled,   // `size` bytes long, all written but its first block (a hole)
};

// A case: the filesystem, the old output, the text, the free space left for the run, the
// runner, and how the run must end ("" for status 0, else the reason on standard error).
struct spacecase {
  const char* name;
  const char* fs;       // "xfs", "ext4"; "view": a bindfs view of a tmpfs
  const char* options;  // mkfs's
  const char* image;    // the image's size
  old kind;
  std::uint64_t size;  // the old output's size
  std::uint64_t text;  // the text's size
  std::uint64_t free;  // the free space left (for the runner) before the run
  bool root;           // the run is root's, in an append-only folder (else the scene's user)
  const char* err;
};

void PrintTo(const spacecase& c, std::ostream* os) { *os << c.name; }

const char kNoRoom[] = "no room on its disk for the new text; nothing was written";
const char kRefused[] = "fallocate: No space left on device";
const char kNoExtents[] = "-O ^extent,^64bit,^flex_bg -m 0";

const spacecase kCases[] = {
    // XFS: the overwrite of a reflinked old output needs new blocks, which the unshare takes
    // (or refuses) first; a text shorter than an unshared old output needs none.
    {"xfs_shared_old_output_without_room_to_unshare", "xfs", "-m reflink=1", "300m", old::kShared,
     4 * kMiB, 1200 * kKiB, 2400 * kKiB, false, kRefused},
    {"xfs_shared_old_output_with_room_to_unshare", "xfs", "-m reflink=1", "300m", old::kShared,
     4 * kMiB, 1200 * kKiB, 16 * kMiB, false, ""},
    {"xfs_text_that_needs_no_new_space", "xfs", "-m reflink=1", "300m", old::kPlain, 6670 * kKiB,
     980 * kKiB, 40 * kKiB, false, ""},
    // ext4 with extents: a reservation inside the old output's holes that is refused in part
    // is freed again.
    {"ext4_sparse_old_output_on_a_full_disk", "ext4", "-m 0", "8m", old::kSparse, 10 * kMiB,
     200 * kKiB, 230 * kKiB, false, kRefused},
    {"ext4_growth_on_a_full_disk", "ext4", "-m 0", "8m", old::kPlain, 64 * kKiB, 200 * kKiB,
     230 * kKiB, false, kRefused},
    // ext4 without extents reserves nothing: its free space is counted.
    {"unreserving_text_smaller_than_the_old_output", "ext4", kNoExtents, "8m", old::kPlain,
     256 * kKiB, 60 * kKiB, 0, false, ""},
    {"unreserving_hole_under_a_text_smaller_than_the_old_output", "ext4", kNoExtents, "8m",
     old::kHoled, 256 * kKiB, 60 * kKiB, 0, false, kNoRoom},
    {"unreserving_hole_with_room_for_it", "ext4", kNoExtents, "8m", old::kHoled, 256 * kKiB,
     60 * kKiB, 64 * kKiB, false, ""},
    {"unreserving_sparse_old_output", "ext4", kNoExtents, "8m", old::kSparse, 1 * kMiB, 200 * kKiB,
     300 * kKiB, false, kNoRoom},
    {"unreserving_growth_that_fits", "ext4", kNoExtents, "8m", old::kPlain, 64 * kKiB, 200 * kKiB,
     1 * kMiB, false, ""},
    // A view that tells no holes: the old output's blocks are what it holds.
    {"view_sparse_old_output", "view", "", "2m", old::kSparse, 1 * kMiB, 200 * kKiB, 300 * kKiB,
     false, kNoRoom},
    {"view_growth_that_fits", "view", "", "2m", old::kPlain, 64 * kKiB, 200 * kKiB, 1 * kMiB, false,
     ""},
    // The blocks kept for root (a quarter of the disk): root's run may use them, a user's may
    // not.
    {"unreserving_root_uses_the_blocks_kept_for_root", "ext4", "-O ^extent,^64bit,^flex_bg -m 25",
     "8m", old::kPlain, 64 * kKiB, 200 * kKiB, 0, true, ""},
    {"unreserving_a_user_may_not", "ext4", "-O ^extent,^64bit,^flex_bg -m 25", "8m", old::kPlain,
     64 * kKiB, 200 * kKiB, 0, false, kNoRoom},
};

class InPlaceSpace : public inplacefolder, public ::testing::WithParamInterface<spacecase> {
 public:
  InPlaceSpace() : inplacefolder("encode-inplacespace") {}
};

// Makes the old output at path as kind says (and box/share beside it for kShared).
bool makeold(const std::string& path, old kind, std::uint64_t size) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string bytes(kind == old::kSparse  ? 4 * kKiB
                          : kind == old::kHoled ? size - 4 * kKiB
                                                : size,
                          'o');
  const off_t from = kind == old::kHoled ? 4 * kKiB : 0;
  bool made = pwrite(fd, bytes.data(), bytes.size(), from) == static_cast<ssize_t>(bytes.size()) &&
              ftruncate(fd, static_cast<off_t>(size)) == 0 && fsync(fd) == 0;
  if (made && kind == old::kShared) {
    const std::string share = path.substr(0, path.rfind('/')) + "/share";
    const int copy = open(share.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    made = copy >= 0 && ioctl(copy, FICLONE, fd) == 0 && close(copy) == 0;
  }
  return close(fd) == 0 && made;
}

// Marks folder append-only (chattr +a): root's run writes its output in place there.
bool appendonly(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int flags = 0;
  const bool set = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                   (flags |= FS_APPEND_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (fd >= 0) close(fd);
  return set;
}

bool sametime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The invariant: status 0 with the whole new encoding; or Can't Write with its reason, the
// old output's bytes, size, blocks and mtime as they were; the same file either way.
TEST_P(InPlaceSpace, WholeOrAsItWas) {
  const spacecase& c = GetParam();
  if (c.root && !machine::root()) GTEST_SKIP() << machine::needsroot("run the tool as root");
  const std::string box = at("box");
  std::string why;
  if (std::string(c.fs) != "view")
    why = mounts_.image(c.fs, scratch_.root + "/disk.img", c.image, box, c.options);
  else if (mounttmpfs(at("disk"), (std::string("size=") + c.image).c_str(), why))
    why = mounts_.bindfs(at("disk"), box);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string text = textof(c.text);
  ASSERT_TRUE(runtool::writefile(scratch_.root + "/x.txt", text));
  ASSERT_EQ(symlink((scratch_.root + "/x.txt").c_str(), (box + "/x.txt").c_str()), 0);
  const std::string output = box + "/x.dnc";
  ASSERT_TRUE(makeold(output, c.kind, c.size)) << std::strerror(errno);
  if (c.root) {
    o_.uid = 0;
    ASSERT_TRUE(appendonly(box)) << std::strerror(errno);
  } else {
    ASSERT_TRUE(lock()) << std::strerror(errno);
  }
  ASSERT_TRUE(leave(box, c.free)) << std::strerror(errno);
  const std::string before = runtool::readfile(output);
  struct stat was, now;
  ASSERT_EQ(stat(output.c_str(), &was), 0);
  const runtool::runresult r = runtool::run(scratch_.dir, scratch_.root, {"box/x.txt", "5"}, o_);
  ASSERT_EQ(r.setup, "");
  const std::string progress = "Encrypting box/x.txt\nOutput is box/x.dnc\n";
  const std::string after = runtool::readfile(output);
  ASSERT_EQ(stat(output.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, was.st_ino) << "not written in place";
  if (c.err[0] == '\0') {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, progress);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(after == runtool::encoding(text, 5)) << "not the new encoding: " << after.size();
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, progress + "Can't Write box/x.dnc\n");
    EXPECT_EQ(r.err, std::string("encode: box/x.dnc: ") + c.err + "\n");
    EXPECT_TRUE(after == before) << "the old output is not whole: " << after.size() << " bytes";
    EXPECT_EQ(now.st_size, was.st_size);
    EXPECT_EQ(now.st_blocks, was.st_blocks) << "space left reserved in or past the old output";
    EXPECT_TRUE(sametime(now.st_mtim, was.st_mtim)) << "the untouched output's mtime moved";
  }
  EXPECT_EQ(runtool::entries(tmp_), (std::set<std::string>{".", ".."}));
}

INSTANTIATE_TEST_SUITE_P(InPlace, InPlaceSpace, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<spacecase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
