// The space a streamed text's new file reserves for its expected size: a disk with room for
// the text takes it, whatever the estimate says, and no run leaves space reserved past its
// output's end or in a file it made, whether it succeeds or fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>

#include "encoding/encode.h"
#include "tests/machine.h"
#include "tests/output/diskspace.h"
#include "tests/runtool.h"

namespace {

constexpr std::uint64_t kPage = 4096;

std::uint64_t pages(std::uint64_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

// A text of one repeated group: every number it encodes to is the same, a digit shorter than
// the average that the estimate takes, so the estimate passes its encoding by about 5%.
std::string repeatedtext() { return std::string(300000, 'a'); }

// A disk at box, its input a link to a text outside it: the disk holds only what the run
// writes. room: for the estimate (which a reservation takes whole), for the encoding but not
// the estimate, or for half of it; named: the run's new file has a hidden name (no unnamed
// files), else none; ext4: a loop image of ext4 (which keeps what a reservation took), its
// free space left as room says, else a tmpfs of that size.
enum class room { kEstimate, kText, kHalf };

struct diskcase {
  const char* name;
  room left;
  bool named;
  bool ext4 = false;
};

void PrintTo(const diskcase& c, std::ostream* os) { *os << c.name; }

const diskcase kDisks[] = {
    {"room_for_the_estimate", room::kEstimate, false},
    {"room_for_the_text_not_the_estimate", room::kText, false},
    {"room_for_half_the_text", room::kHalf, false},
    {"named_room_for_the_text_not_the_estimate", room::kText, true},
    {"named_room_for_half_the_text", room::kHalf, true},
    {"ext4_room_for_the_estimate", room::kEstimate, false, true},
    {"ext4_room_for_the_text_not_the_estimate", room::kText, false, true},
    {"ext4_room_for_half_the_text", room::kHalf, false, true},
};

class Reservation : public ::testing::TestWithParam<diskcase> {
 public:
  void SetUp() override { ASSERT_TRUE(scratch_.make("encode-reservation")); }
  void TearDown() override {
    mounts_.unmountall();
    EXPECT_TRUE(scratch_.remove());
  }
  std::string box() const { return scratch_.dir + "/box"; }

  runtool::scratchfolder scratch_;
  machine::mounts mounts_;
};

// The invariant: status 0 with the whole encoding and no block past what its size needs, or
// Can't Write with nothing left in the folder and every block of the disk free again.
TEST_P(Reservation, NoSpaceLeftReserved) {
  const diskcase& c = GetParam();
  const std::string text = repeatedtext();
  const std::string want = runtool::encoding(text, 5);
  ASSERT_NE(want, "");
  const std::uint64_t estimate = expectedsize(text.size(), 5);
  ASSERT_GT(estimate, pages(want.size()) + 2 * kPage)
      << "the estimate does not pass this text's encoding: the case tests nothing";
  const std::uint64_t room = c.left == room::kEstimate ? pages(estimate) + 16 * kPage
                             : c.left == room::kText   ? pages(want.size()) + 2 * kPage
                                                       : pages(want.size() / 2);
  const std::string why =
      c.ext4 ? mounts_.image("ext4", scratch_.root + "/disk.img", "16m", box(), "-m 0")
             : mounts_.tmpfs(box(), "size=" + std::to_string(room));
  if (!why.empty()) GTEST_SKIP() << why;
  runtool::writefile(scratch_.root + "/x.txt", text);
  ASSERT_EQ(symlink((scratch_.root + "/x.txt").c_str(), (box() + "/x.txt").c_str()), 0);
  if (c.ext4) {
    ASSERT_TRUE(leave(box(), room));
  }
  std::set<std::string> listed = runtool::entries(box());
  const auto used = [this] {
    struct statfs fs;
    EXPECT_EQ(statfs(box().c_str(), &fs), 0);
    return (fs.f_blocks - fs.f_bfree) * fs.f_bsize;
  };
  const std::uint64_t before = used();

  runtool::runoptions o;
  o.notmpfile = c.named;
  const runtool::runresult r = runtool::run(scratch_.dir, scratch_.root, {"box/x.txt", "5"}, o);
  ASSERT_EQ(r.setup, "");
  if (c.left != room::kHalf) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Encrypting box/x.txt\nOutput is box/x.dnc\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(runtool::readfile(box() + "/x.dnc") == want) << "not the whole encoding";
    struct stat st;
    ASSERT_EQ(stat((box() + "/x.dnc").c_str(), &st), 0);
    EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, pages(want.size()))
        << "space left reserved past the output's end";
    listed.insert("x.dnc");
    EXPECT_EQ(runtool::entries(box()), listed);
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Encrypting box/x.txt\nOutput is box/x.dnc\nCan't Write box/x.dnc\n");
    EXPECT_EQ(r.err, "encode: box/x.dnc: write: No space left on device\n");
    EXPECT_EQ(runtool::entries(box()), listed);
    EXPECT_EQ(used(), before) << "space left reserved by a run that failed";
  }
}

INSTANTIATE_TEST_SUITE_P(Output, Reservation, ::testing::ValuesIn(kDisks),
                         [](const ::testing::TestParamInfo<diskcase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
