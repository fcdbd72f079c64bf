// Where the first dot of a path stands: in a folder of it (the output lands elsewhere than
// beside the input, or is only .dnc) or in the file's own name.
#include "encoding/firstdot.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DotFolder, Table) {
  struct testcase {
    const char* name;
    std::string path;
    std::string folder;  // the part dotfolder gives; "" for none
  };
  const testcase cases[] = {
      {"empty", "", ""},
      {"no_dot", "notes", ""},
      {"in_the_name", "a.txt", ""},
      {"two_in_the_name", "archive.tar.gz", ""},
      {"in_the_name_in_a_folder", "sub/letter.txt", ""},
      {"hidden_file", "dir/.hidden", ""},
      {"dot_slash", "./a.txt", "./"},
      {"dot_dot_slash", "../x/a.txt", "../"},
      {"dotted_folder", "dir.old/a", "dir.old/"},
      {"dotted_folder_deeper", "/home/jane.doe/x.txt", "jane.doe/"},
      {"dot_folder_inside", "a/./b.txt", "./"},
      {"two_dots_two_slashes", "a..b//c", "a..b/"},
      {"trailing_slash", "dir.d/", "dir.d/"},
      {"first_dot_decides", "x.y/z.w/v", "x.y/"},
      {"nul_within_n", std::string("a\0.b/c", 6), std::string("a\0.b/", 5)},
  };
  for (const testcase& c : cases) {
    SCOPED_TRACE(c.name);
    const pathpart p = dotfolder(c.path.data(), c.path.size());
    if (c.folder.empty()) {
      EXPECT_EQ(p.length, 0u);
      continue;
    }
    ASSERT_LE(p.start + p.length, c.path.size());
    EXPECT_EQ(c.path.substr(p.start, p.length), c.folder);
  }
}

// Only the n bytes are read: a slash past them is not the folder's end.
TEST(DotFolder, ReadsOnlyTheBytesGiven) {
  const char path[] = "a/b.c/d";
  EXPECT_EQ(dotfolder(path, 5).length, 0u);
  EXPECT_EQ(dotfolder(path, 6).start, 2u);
  EXPECT_EQ(dotfolder(path, 6).length, 4u);
  EXPECT_EQ(dotfolder(path, 3).length, 0u) << "no dot within the bytes given";
}

}  // namespace
