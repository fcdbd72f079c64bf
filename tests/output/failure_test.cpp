// The output's failure record: the reason it words for each form of failure, the words and
// folder it owns (a record outlives what it was made from), and the leftover's path.
#include "encoding/output/failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace {

// The reason f words, with room for any.
std::string reasontext(const outputfailure& f) {
  char out[outputfailure::kReasonRoom];
  f.reason(out, sizeof out);
  return out;
}

struct reasoncase {
  const char* name;
  std::function<void(outputfailure&)> make;  // records the failure
  const char* want;                          // the reason
};

TEST(OutputFailure, WordsEachFormsReason) {
  const reasoncase cases[] = {
      {"words", [](outputfailure& f) { f.recordwords("no room", outputresult::kCantWrite); },
       "no room"},
      {"refusal", [](outputfailure& f) { f.record(nullptr, outputresult::kHeld); },
       "cannot be written"},
      {"call",
       [](outputfailure& f) {
         errno = ENOSPC;
         f.record("write", outputresult::kCantWrite);
       },
       "write: No space left on device"},
      {"call_without_errno",
       [](outputfailure& f) {
         errno = 0;
         f.record("fsync", outputresult::kCantWrite);
       },
       "fsync failed"},
      {"copy_folder_escaped",
       [](outputfailure& f) {
         errno = EFBIG;
         f.recordin("/tmp/a\nb", "write", outputresult::kCantWrite);
       },
       "the copy in /tmp/a\\nb: write: File too large"},
      {"call_after_words",
       [](outputfailure& f) {
         f.recordwords("no room", outputresult::kCantWrite);
         errno = EIO;
         f.record("read", outputresult::kCantWrite);
       },
       "read: Input/output error"},
      {"call_after_folder",
       [](outputfailure& f) {
         errno = EIO;
         f.recordin("/tmp", "write", outputresult::kCantWrite);
         f.record("close", outputresult::kCantWrite);
       },
       "close: Input/output error"},
  };
  for (const reasoncase& c : cases) {
    SCOPED_TRACE(c.name);
    outputfailure f;
    c.make(f);
    EXPECT_EQ(reasontext(f), c.want);
  }
}

TEST(OutputFailure, RecordReturnsTheResultAndKeepsTheCall) {
  outputfailure f;
  errno = EROFS;
  EXPECT_EQ(f.record("open", outputresult::kCantOpen), outputresult::kCantOpen);
  EXPECT_STREQ(f.call(), "open");
  EXPECT_EQ(f.error(), EROFS);
  EXPECT_EQ(f.recordwords("moved", outputresult::kCantWrite), outputresult::kCantWrite);
  EXPECT_EQ(f.call(), nullptr);
  EXPECT_EQ(f.error(), 0);
}

// What a record names is copied: the buffers it was made from may go, and so may the record
// a copy was taken of.
TEST(OutputFailure, OwnsWhatItNames) {
  auto folder = std::make_unique<std::string>("/var/tmp/box");
  auto words = std::make_unique<std::string>("moved or replaced");
  auto first = std::make_unique<outputfailure>();
  errno = ENOSPC;
  first->recordin(folder->c_str(), "write", outputresult::kCantWrite);
  first->recordleftover(folder->c_str(), ".x.dnc.encode-abcdef");
  outputfailure copied = *first;
  auto worded = std::make_unique<outputfailure>();
  worded->recordwords(words->c_str(), outputresult::kCantWrite);
  outputfailure kept = *worded;
  folder->assign(folder->size(), 'z');
  words->assign(words->size(), 'z');
  folder.reset();
  words.reset();
  first.reset();
  worded.reset();
  EXPECT_EQ(reasontext(copied), "the copy in /var/tmp/box: write: No space left on device");
  EXPECT_STREQ(copied.leftover(), "/var/tmp/box/.x.dnc.encode-abcdef");
  EXPECT_EQ(reasontext(kept), "moved or replaced");
}

TEST(OutputFailure, LeftoverJoinsItsFolder) {
  struct joincase {
    const char* folder;
    const char* want;
  };
  const joincase cases[] = {{".", "n"}, {"a", "a/n"}, {"a/", "a/n"}, {"/", "/n"}, {"a/b", "a/b/n"}};
  for (const joincase& c : cases) {
    SCOPED_TRACE(c.folder);
    outputfailure f;
    EXPECT_EQ(f.leftover(), nullptr);
    f.recordleftover(c.folder, "n");
    EXPECT_STREQ(f.leftover(), c.want);
  }
}

// A leftover taken from another record joins this one's failure, which stays; a record
// without one takes nothing away.
TEST(OutputFailure, TakesALeftoverKeepingItsFailure) {
  outputfailure road;
  road.recordleftover("box", ".x.dnc.encode-abcdef");
  outputfailure pending;
  errno = EBADF;
  pending.record("write", outputresult::kCantWrite);
  pending.takeleftover(road);
  EXPECT_STREQ(pending.leftover(), "box/.x.dnc.encode-abcdef");
  EXPECT_STREQ(pending.call(), "write");
  EXPECT_EQ(pending.error(), EBADF);
  pending.takeleftover(outputfailure{});
  EXPECT_STREQ(pending.leftover(), "box/.x.dnc.encode-abcdef");
}

// A reason cut by a short room is still a terminated string, within the room.
TEST(OutputFailure, ShortRoomIsTerminated) {
  outputfailure call;
  errno = ENOSPC;
  call.record("write", outputresult::kCantWrite);
  outputfailure copy;
  copy.recordin("/a/long/folder/name", "write", outputresult::kCantWrite);
  for (const outputfailure* f : {&call, &copy}) {
    for (std::size_t room : {1u, 5u, 13u, 20u}) {
      SCOPED_TRACE(room);
      char out[32];
      std::memset(out, 'x', sizeof out);
      f->reason(out, room);
      EXPECT_LT(std::strlen(out), room);
      EXPECT_EQ(reasontext(*f).compare(0, std::strlen(out), out), 0) << out;
    }
  }
}

}  // namespace
