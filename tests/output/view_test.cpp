// End-to-end, on real mounts: the input seen through a view of another mount (a bindfs view,
// an overlayfs mount) is never replaced by its own encoding, however the view shows its
// attributes; a btrfs snapshot's copy of the input, alike in inode number and times, is
// another file; and a dangling link that no file can take gets the system's own reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "encoding/encode.h"
#include "tests/machine.h"
#include "tests/runtool.h"

namespace {

using runtool::readfile;
using runtool::runresult;
using runtool::writefile;

constexpr uid_t kNobody = 65534;

using runtool::encoding;

using runtool::streamedtext;

bool sh(const std::string& command) {
  return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0;
}

// A scratch folder that the test works in, in a mount namespace of its own when it mounts.
class scene {
 public:
  bool make() {
    if (!scratch_.make("encode-view")) return false;
    return chdir(scratch_.dir.c_str()) == 0;
  }
  ~scene() {
    mounts_.unmountall();
    if (!scratch_.root.empty() && (chdir("/") != 0 || !scratch_.remove()))
      ADD_FAILURE() << "the scratch folder stays: " << scratch_.root;
  }

  // What the scene mounts (see machine::mounts).
  machine::mounts& mounts() { return mounts_; }

  runresult run(const std::vector<std::string>& args) {
    return runtool::run(scratch_.dir, scratch_.root, args, o_);
  }

  // The runs that follow are another user's (a copy of the binary that user can reach).
  void asuser(uid_t uid) { o_.uid = uid; }

  const std::string& root() const { return scratch_.root; }

 private:
  runtool::scratchfolder scratch_;
  machine::mounts mounts_;
  runtool::runoptions o_;
};

struct pathstat {
  struct stat st {};
  bool ok = false;
  explicit pathstat(const std::string& path) : ok(stat(path.c_str(), &st) == 0) {}
};

bool sametimes(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A bindfs view of real (which holds text as a.txt) on view, with its options.
std::string bindfsview(scene& s, const std::string& text, const std::string& options) {
  if (mkdir("real", 0755) != 0 || !writefile("real/a.txt", text)) return "set-up failed";
  return s.mounts().bindfs("real", "view", options);
}

// A bindfs view of real that keeps the attributes it shows for an hour, real/a.dnc a link to
// link; real/a.txt is appended to once the view has shown its attributes.
std::string cachedview(scene& s, const std::string& text, const std::string& link) {
  const std::string made = bindfsview(s, text, "-o entry_timeout=3600,attr_timeout=3600");
  if (!made.empty()) return made;
  if (symlink(link.c_str(), "real/a.dnc") != 0) return "set-up failed";
  const pathstat before("view/a.txt");  // the view keeps these for an hour
  if (!writefile("real/a.txt", text + "more\n")) return "set-up failed";
  const pathstat seen("view/a.txt");
  if (!before.ok || !seen.ok || seen.st.st_size != before.st.st_size)
    return "this bindfs does not keep the attributes it shows";
  return "";
}

// A bindfs view of real (real/a.txt holding text, its change times its modification times)
// through which real/a.dnc leads to real/b.txt, holding bytes.
std::string otherthroughview(scene& s, const std::string& text, const std::string& bytes) {
  const std::string made = bindfsview(s, text, "--ctime-from-mtime");
  if (!made.empty()) return made;
  if (!writefile("real/b.txt", bytes) || symlink("../view/b.txt", "real/a.dnc") != 0)
    return "set-up failed";
  return "";
}

// A bindfs view of real that shows no read permission to anyone, its change times its
// modification times, and runs as nobody, who owns real/a.txt (so may write it through the
// view) and links real/a.dnc to target in the view: the output has the input's size, and the
// check of its bytes cannot read it. "" when made, else why not.
std::string unreadableview(scene& s, const std::string& text, const char* target) {
  if (!machine::root()) return machine::needsroot("run the tool as another user");
  const std::string made = bindfsview(s, text, "--ctime-from-mtime --perms=a-r");
  if (!made.empty()) return made;
  std::string other = text;
  other[other.size() - 2] ^= 1;
  const struct timespec times[2] = {{1577836800, 0}, {1577836800, 0}};  // 2020-01-01
  if (!writefile("real/b.txt", other) || chown("real/a.txt", kNobody, kNobody) != 0 ||
      chown("real/b.txt", kNobody, kNobody) != 0 ||
      utimensat(AT_FDCWD, "real/a.txt", times, 0) != 0 ||
      symlink((std::string("../view/") + target).c_str(), "real/a.dnc") != 0)
    return "set-up failed";
  const pathstat real("real/a.txt"), seen("view/a.txt");
  if (!real.ok || !seen.ok || real.st.st_ino != seen.st.st_ino || sametimes(real.st, seen.st))
    return "this bindfs shows other inode numbers or the real change times";
  s.asuser(kNobody);
  return "";
}

// One way the input's file is reached again as its output: the scene is made in the scratch
// folder, then "encode INPUT 5" runs. The file kept must keep its bytes; the file replaced,
// when the run may replace one, must hold the encoding.
struct viewcase {
  const char* id;
  const char* what;
  // Makes the scene for text; "" when made, else why it cannot be made here.
  std::string (*make)(scene&, const std::string& text);
  const char* input;
  const char* output;    // as the messages name it
  const char* kept;      // the input's own file
  const char* replaced;  // null: the run refuses; else the file that takes the encoding
  // With replaced null: the errno of the run's Can't Open of the output (its open); 0: Same
  // File.
  int cantopen = 0;
  // A held text is read whole before the output is looked at, and the input's change check
  // sees the bytes past the size the view showed: Can't Read, the input changed.
  bool changedwhenheld = false;
};

const viewcase kViewCases[] = {
    {"BindfsCachedAttributes",
     "a bindfs view that shows the attributes it kept from before an append",
     [](scene& s, const std::string& text) { return cachedview(s, text, "../view/a.txt"); },
     "real/a.txt", "real/a.dnc", "real/a.txt", nullptr},
    {"BindfsCtimeFromMtime", "a bindfs view whose change times are its modification times",
     [](scene& s, const std::string& text) {
       const std::string made = bindfsview(s, text, "--ctime-from-mtime");
       if (!made.empty()) return made;
       const struct timespec times[2] = {{1577836800, 0}, {1577836800, 0}};  // 2020-01-01
       if (symlink("../view/a.txt", "real/a.dnc") != 0 ||
           utimensat(AT_FDCWD, "real/a.txt", times, 0) != 0)
         return std::string("set-up failed");
       const pathstat real("real/a.txt"), seen("view/a.txt");
       if (!real.ok || !seen.ok || real.st.st_ino != seen.st.st_ino || sametimes(real.st, seen.st))
         return std::string("this bindfs shows other inode numbers or the real change times");
       return std::string();
     },
     "real/a.txt", "real/a.dnc", "real/a.txt", nullptr},
    {"OverlayXino", "an overlayfs mount with xino, its lower layer on tmpfs",
     [](scene& s, const std::string& text) {
       std::string made = s.mounts().tmpfs("lower", "size=4m");
       if (!made.empty()) return made;
       if (!writefile("lower/x.txt", text) || mkdir("upper", 0755) != 0 ||
           mkdir("work", 0755) != 0 || symlink("../lower/x.txt", "upper/x.dnc") != 0)
         return std::string("set-up failed");
       made = s.mounts().command(
           "mount -t overlay -o lowerdir=lower,upperdir=upper,workdir=work,xino=on none merged",
           "merged", "no overlayfs mount with xino here");
       if (!made.empty()) return made;
       const pathstat real("lower/x.txt"), seen("merged/x.txt");
       if (!real.ok || !seen.ok || real.st.st_ino == seen.st.st_ino)
         return std::string("this overlayfs shows the lower layer's inode numbers");
       return std::string();
     },
     "merged/x.txt", "merged/x.dnc", "lower/x.txt", nullptr},
    {"BindfsCopy", "a copy with the input's bytes, seen through a bindfs view, is taken as it",
     [](scene& s, const std::string& text) { return otherthroughview(s, text, text); },
     "real/a.txt", "real/a.dnc", "real/a.txt", nullptr},
    {"BindfsSameSize", "another file of the input's size, seen through a bindfs view, is replaced",
     [](scene& s, const std::string& text) {
       std::string other = text;
       other[other.size() - 2] ^= 1;  // the last byte before the line feed: all of it is read
       return otherthroughview(s, text, other);
     },
     "real/a.txt", "real/a.dnc", "real/a.txt", "real/b.txt"},
    {"BtrfsSnapshot", "a btrfs snapshot's copy, with the input's inode number and times",
     [](scene& s, const std::string& text) {
       const std::string btrfs = machine::program("btrfs");
       const std::string made = s.mounts().image("btrfs", s.root() + "/btrfs.img", "200m", "mnt");
       if (!made.empty()) return made;
       if (btrfs.empty())
         return std::string("no btrfs here (not on PATH, nor in /usr/sbin or /sbin)");
       if (!sh(btrfs + " subvolume create mnt/sv") || !writefile("mnt/sv/x.txt", text) ||
           !sh(btrfs + " subvolume snapshot mnt/sv mnt/snap") ||
           symlink("../snap/x.txt", "mnt/sv/x.dnc") != 0)
         return std::string("set-up failed");
       const pathstat real("mnt/sv/x.txt"), copy("mnt/snap/x.txt");
       if (!real.ok || !copy.ok || real.st.st_ino != copy.st.st_ino ||
           !sametimes(real.st, copy.st) || real.st.st_dev == copy.st.st_dev)
         return std::string("this btrfs gives a snapshot's files other inode numbers or times");
       return std::string();
     },
     "mnt/sv/x.txt", "mnt/sv/x.dnc", "mnt/sv/x.txt", "mnt/snap/x.txt"},
    {"BindfsShorterPrefix",
     "a file shorter than the input, holding its first bytes, seen through a bindfs view, is "
     "replaced",
     [](scene& s, const std::string& text) {
       return otherthroughview(s, text, text.substr(0, text.size() / 2));
     },
     "real/a.txt", "real/a.dnc", "real/a.txt", "real/b.txt"},
    {"BindfsSameInodeNumber",
     "a file of another tmpfs with the input's inode number and size, seen through a bindfs "
     "view, is replaced",
     [](scene& s, const std::string& text) {
       // Two new tmpfs mounts number their first files alike.
       for (const char* disk : {"one", "two"}) {
         const std::string made = s.mounts().tmpfs(disk, "size=4m");
         if (!made.empty()) return made;
       }
       std::string other = text;
       other[other.size() - 2] ^= 1;
       const struct timespec times[2] = {{1577836800, 0}, {1577836800, 0}};  // 2020-01-01
       if (!writefile("one/a.txt", text) || !writefile("two/b.txt", other) ||
           utimensat(AT_FDCWD, "two/b.txt", times, 0) != 0)
         return std::string("set-up failed");
       const std::string made = s.mounts().bindfs("two", "view");
       if (!made.empty()) return made;
       if (symlink("../view/b.txt", "one/a.dnc") != 0) return std::string("set-up failed");
       const pathstat input("one/a.txt"), seen("view/b.txt");
       if (!input.ok || !seen.ok || input.st.st_ino != seen.st.st_ino)
         return std::string("these tmpfs mounts number their files apart, or bindfs renumbers");
       return std::string();
     },
     "one/a.txt", "one/a.dnc", "one/a.txt", "two/b.txt"},
    {"BindfsCachedInput",
     "the input read through a bindfs view whose attributes are stale, its output the real file",
     [](scene& s, const std::string& text) {
       char here[PATH_MAX];
       if (getcwd(here, sizeof here) == nullptr) return std::string("set-up failed");
       return cachedview(s, text, std::string(here) + "/real/a.txt");
     },
     "view/a.txt", "view/a.dnc", "real/a.txt", nullptr, 0, true},
    // An output the runner may not read there cannot be told from the input by its bytes: it
    // is the input when it shows the input's inode number, and else the run cannot check it.
    {"BindfsUnreadable", "the input through a bindfs view that hides read permission",
     [](scene& s, const std::string& text) { return unreadableview(s, text, "a.txt"); },
     "real/a.txt", "real/a.dnc", "real/a.txt", nullptr},
    {"BindfsUnreadableSameSize",
     "another file of the input's size through a bindfs view that hides read permission",
     [](scene& s, const std::string& text) { return unreadableview(s, text, "b.txt"); },
     "real/a.txt", "real/a.dnc", "real/a.txt", nullptr, EACCES},
};

void PrintTo(const viewcase& c, std::ostream* os) { *os << c.id; }

class Views : public ::testing::TestWithParam<std::tuple<viewcase, bool>> {};

TEST_P(Views, NeverReplaceTheInputAndOnlyIt) {
  const viewcase& c = std::get<0>(GetParam());
  const bool streamed = std::get<1>(GetParam());
  const std::string text = streamed ? streamedtext() : "precious\n";
  SCOPED_TRACE(c.what);
  scene s;
  ASSERT_TRUE(s.make());
  const std::string cannot = c.make(s, text);
  if (cannot == "set-up failed") FAIL() << cannot << ": " << std::strerror(errno);
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  const std::string kept = readfile(c.kept);
  const runresult r = s.run({c.input, "5"});
  ASSERT_EQ(r.setup, "");
  const std::string said = std::string("Encrypting ") + c.input + "\nOutput is " + c.output + "\n";
  if (c.changedwhenheld && !streamed) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, said + "Can't Read " + c.input + "\n");
    EXPECT_EQ(r.err, std::string("encode: ") + c.input + ": changed while it was read\n");
  } else if (c.cantopen != 0) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, said + "Can't Open " + c.output + "\n");
    EXPECT_EQ(r.err,
              std::string("encode: ") + c.output + ": open: " + std::strerror(c.cantopen) + "\n");
  } else if (c.replaced == nullptr) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, said + "Same File " + c.output + "\n");
    EXPECT_EQ(r.err, std::string("encode: ") + c.output + ": is the input file\n");
  } else {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, said);
    EXPECT_TRUE(readfile(c.replaced) == encoding(text, 5)) << c.replaced << " holds another text";
  }
  EXPECT_TRUE(readfile(c.kept) == kept) << c.kept << " lost its text";
}

INSTANTIATE_TEST_SUITE_P(View, Views,
                         ::testing::Combine(::testing::ValuesIn(kViewCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<Views::ParamType>& info) {
                           return std::string(std::get<0>(info.param).id) +
                                  (std::get<1>(info.param) ? "Streamed" : "Held");
                         });

// A dangling link that leads to a name no file can take: the run says what the system says
// when the name is opened for writing as it was asked for (a plain open of the link).
TEST(DanglingLink, GetsTheSystemsReasonForTheName) {
  struct danglingcase {
    const char* what;
    std::string text;  // the link's, or with via the second link's, which t.dnc leads to
    bool via;
    const char* call;  // the run's call that fails as the plain open does
  };
  const danglingcase cases[] = {
      {"a folder's name, with a slash", "nd/", false, "open"},
      {"a name in an absent folder, with a slash", "nd/x/", false, "open"},
      {"a name in a folder that stands, with slashes", "d/x//", false, "open"},
      {"the same through a second link", "nd/", true, "open"},
      {"a name in an absent folder", "nd/x", false, "open"},
      {"a name longer than a name can be", std::string(NAME_MAX + 1, 'n'), false, "stat"},
  };
  for (const danglingcase& c : cases) {
    SCOPED_TRACE(c.what);
    scene s;
    ASSERT_TRUE(s.make());
    ASSERT_TRUE(writefile("t.txt", "text\n"));
    ASSERT_EQ(mkdir("d", 0755), 0);
    ASSERT_EQ(symlink(c.via ? "l" : c.text.c_str(), "t.dnc"), 0);
    if (c.via) {
      ASSERT_EQ(symlink(c.text.c_str(), "l"), 0);
    }
    const int fd = open("t.dnc", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int error = errno;
    ASSERT_LT(fd, 0) << "the kernel made a file there: no case";
    const runresult r = s.run({"t.txt"});
    ASSERT_EQ(r.setup, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Encrypting t.txt\nOutput is t.dnc\nCan't Open t.dnc\n");
    EXPECT_EQ(r.err, std::string("encode: t.dnc: ") + c.call + ": " + std::strerror(error) + "\n");
  }
}

}  // namespace
