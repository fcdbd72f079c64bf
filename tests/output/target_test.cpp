// Resolving the output's target: a plain name, an old file, a symlink, a dangling link, the
// input itself, a device and a folder; what resolvetarget finds for each; and the kernel's
// rules for sticky folders under each of their settings.
#include "encoding/output/target.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "encoding/output/road.h"
#include "encoding/output/target_internal.h"
#include "tests/runtool.h"

namespace {

using runtool::writefile;

struct targetcase {
  const char* id;  // for the test's name
  const char* name;
  std::function<void()> setup;  // in the scratch folder, where x.txt is the input
  const char* path;             // the output path given
  outputresult want;
  outputroad road = outputroad::kCreate;  // with kOk
  bool regular = true;                    // with kOk
  const char* folder = "";                // with kOk: the final target's folder
  const char* target = "";                // with kOk: the final target's name in that folder
  bool old = false;                       // with kOk: an old output is open (oldfd) and stat'ed
};

void oldfile(const char* path) { writefile(path, "old output\n"); }

const targetcase kCases[] = {
    {"new", "a plain name, nothing there", [] {}, "x.dnc", outputresult::kOk, outputroad::kCreate,
     true, ".", "x.dnc", false},
    {"old", "a plain name, an old file", [] { oldfile("x.dnc"); }, "x.dnc", outputresult::kOk,
     outputroad::kReplace, true, ".", "x.dnc", true},
    {"in_folder", "a name in a folder",
     [] {
       ASSERT_EQ(mkdir("sub", 0755), 0);
       oldfile("sub/x.dnc");
     },
     "sub/x.dnc", outputresult::kOk, outputroad::kReplace, true, "sub", "x.dnc", true},
    {"symlink", "a symlink to an old file in another folder",
     [] {
       ASSERT_EQ(mkdir("sub", 0755), 0);
       oldfile("sub/target.dnc");
       ASSERT_EQ(symlink("sub/target.dnc", "x.dnc"), 0);
     },
     "x.dnc", outputresult::kOk, outputroad::kReplace, true, "sub", "target.dnc", true},
    {"dangling", "a dangling symlink: the name it gives is made",
     [] {
       ASSERT_EQ(mkdir("sub", 0755), 0);
       ASSERT_EQ(symlink("sub/made.dnc", "x.dnc"), 0);
     },
     "x.dnc", outputresult::kOk, outputroad::kCreate, true, "sub", "made.dnc", false},
    {"dangling_chain", "a chain of dangling symlinks",
     [] {
       ASSERT_EQ(symlink("y.dnc", "x.dnc"), 0);
       ASSERT_EQ(symlink("made.dnc", "y.dnc"), 0);
     },
     "x.dnc", outputresult::kOk, outputroad::kCreate, true, ".", "made.dnc", false},
    {"dangling_in_folder", "a dangling symlink in a folder: its text read from that folder",
     [] {
       ASSERT_EQ(mkdir("sub", 0755), 0);
       ASSERT_EQ(mkdir("sub/deeper", 0755), 0);
       ASSERT_EQ(mkdir("deeper", 0755), 0);  // where the text would lead from here
       ASSERT_EQ(symlink("deeper/made.dnc", "sub/x.dnc"), 0);
     },
     "sub/x.dnc", outputresult::kOk, outputroad::kCreate, true, "sub/deeper", "made.dnc", false},
    {"device", "a symlink to a character device: written in place",
     [] { ASSERT_EQ(symlink("/dev/null", "x.dnc"), 0); }, "x.dnc", outputresult::kOk,
     outputroad::kStraight, false, "", "", true},
    {"same_file", "the same file: the input itself", [] {}, "x.txt", outputresult::kSameFile},
    {"same_hardlink", "the same file through a hard link",
     [] { ASSERT_EQ(link("x.txt", "x.dnc"), 0); }, "x.dnc", outputresult::kSameFile},
    {"same_symlink", "the same file through a symlink",
     [] { ASSERT_EQ(symlink("x.txt", "x.dnc"), 0); }, "x.dnc", outputresult::kSameFile},
    {"folder", "a folder", [] { ASSERT_EQ(mkdir("x.dnc", 0755), 0); }, "x.dnc",
     outputresult::kCantOpen},
    {"no_folder", "a folder that does not exist", [] {}, "absent/x.dnc", outputresult::kCantOpen},
    {"link_loop", "a symlink loop", [] { ASSERT_EQ(symlink("x.dnc", "x.dnc"), 0); }, "x.dnc",
     outputresult::kCantOpen},
};

void PrintTo(const targetcase& c, std::ostream* os) { *os << c.name; }

bool same(int fd, const char* path) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool samepath(const char* a, const char* b) {
  struct stat sa, sb;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

class Target : public ::testing::TestWithParam<targetcase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.make("encode-target"));
    ASSERT_EQ(chdir(scratch_.dir.c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(chdir("/"), 0);
    EXPECT_TRUE(scratch_.remove());
  }
  runtool::scratchfolder scratch_;
};

TEST_P(Target, Resolves) {
  const targetcase& c = GetParam();
  writefile("x.txt", "the input\n");
  c.setup();
  if (HasFatalFailure()) return;
  struct stat input;
  ASSERT_EQ(stat("x.txt", &input), 0);
  outputtarget t;
  outputfailure f;
  const outputresult r = resolvetarget(c.path, input, -1, t, f);
  EXPECT_EQ(r, c.want);
  if (r == outputresult::kOk && c.want == outputresult::kOk) {
    EXPECT_EQ(chooseroad(t), c.road);
    EXPECT_EQ(t.regular, c.regular);
    if (c.road != outputroad::kStraight) {
      EXPECT_TRUE(samepath(t.folder, c.folder)) << t.folder << " is not " << c.folder;
      EXPECT_STREQ(t.name, c.target);
      EXPECT_TRUE(same(t.dirfd, c.folder)) << "dirfd is not the target's folder";
    } else {
      EXPECT_EQ(t.dirfd, -1) << "no folder in place";
    }
    EXPECT_EQ(t.oldfd >= 0, c.old);
    const std::string targetpath = std::string(c.folder) + "/" + c.target;
    if (c.old && c.road != outputroad::kStraight) {
      EXPECT_TRUE(same(t.oldfd, targetpath.c_str())) << "oldfd is not the old output";
      EXPECT_EQ(t.old.st_size, 11) << "the old output's stat";
    }
    if (c.road == outputroad::kCreate) {
      EXPECT_NE(access(targetpath.c_str(), F_OK), 0) << "resolving made the target";
    }
  } else {
    EXPECT_EQ(t.dirfd, -1) << "holds a folder after a refusal";
    EXPECT_EQ(t.oldfd, -1) << "holds an old output after a refusal";
    if (r == outputresult::kCantOpen) {
      EXPECT_NE(f.call(), nullptr) << "no call named";
    }
  }
  closetarget(t);
  EXPECT_EQ(t.dirfd, -1);
  EXPECT_EQ(t.oldfd, -1);
  closetarget(t);  // safe to repeat
  EXPECT_EQ(runtool::readfile("x.txt"), "the input\n") << "the input was touched";
}

INSTANTIATE_TEST_SUITE_P(Target, Target, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<targetcase>& info) {
                           return info.param.id;
                         });

// The kernel's rules for a file found in a sticky folder (its documented fs.protected_symlinks,
// fs.protected_regular and fs.protected_fifos), each setting given rather than read from
// this machine, whose own may be 0. The runner is kRunner, the folder kFolderOwner's.
constexpr uid_t kRunner = 1000;
constexpr uid_t kFolderOwner = 2000;
constexpr uid_t kOther = 3000;

struct stickycase {
  const char* name;
  mode_t folder;  // the folder's mode bits
  uid_t owner;    // the file's owner
  int setting;
  bool allowed;   // for a regular file and a FIFO (opened with O_CREAT)
  bool followed;  // for a symlink (with the setting, 2 counting as 1)
  bool device;    // for a device (opened with O_CREAT), which no setting governs
};

const stickycase kStickyCases[] = {
    {"another_users_world_writable_setting_0", 01777, kOther, 0, true, true, false},
    {"another_users_world_writable_setting_1", 01777, kOther, 1, false, false, false},
    {"another_users_world_writable_setting_2", 01777, kOther, 2, false, false, false},
    {"the_runners_world_writable", 01777, kRunner, 2, true, true, true},
    {"the_folder_owners_world_writable", 01777, kFolderOwner, 2, true, true, true},
    {"another_users_not_sticky", 00777, kOther, 2, true, true, true},
    {"another_users_group_writable_setting_1", 01775, kOther, 1, true, true, true},
    {"another_users_group_writable_setting_2", 01775, kOther, 2, false, true, true},
    {"the_runners_group_writable_setting_2", 01775, kRunner, 2, true, true, true},
    {"the_folder_owners_group_writable_setting_2", 01775, kFolderOwner, 2, true, true, true},
    {"another_users_sticky_not_writable_setting_2", 01755, kOther, 2, true, true, true},
};

TEST(StickyFolder, FollowsTheKernelsRuleForEachSetting) {
  for (const stickycase& c : kStickyCases) {
    SCOPED_TRACE(c.name);
    struct stat folder {};
    folder.st_mode = S_IFDIR | c.folder;
    folder.st_uid = kFolderOwner;
    for (const mode_t kind : {S_IFREG, S_IFIFO, S_IFLNK, S_IFCHR}) {
      struct stat file {};
      file.st_mode = kind | 0666;
      file.st_uid = c.owner;
      const bool want = kind == S_IFLNK ? c.followed : kind == S_IFCHR ? c.device : c.allowed;
      EXPECT_EQ(stickyallows(folder, file, c.setting, kRunner), want)
          << (kind == S_IFREG   ? "a regular file"
              : kind == S_IFIFO ? "a FIFO"
              : kind == S_IFLNK ? "a symlink"
                                : "a character device");
    }
  }
}

}  // namespace
