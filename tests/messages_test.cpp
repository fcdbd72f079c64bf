// The driver's table of messages against itself, the README's table of messages and the man
// page's MESSAGES, so that the three cannot drift apart.
#include "encoding/messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/runtool.h"

namespace {

using runtool::readfile;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The line a format prints, with the placeholder for its path: "Can't Open %s\n" and
// "PATH" give "Can't Open PATH".
std::string shown(const char* format, const std::string& placeholder) {
  std::string line(format);
  const std::size_t at = line.find("%s");
  if (at == std::string::npos || line.back() != '\n') return "";
  line.pop_back();
  return line.replace(at, 2, placeholder);
}

// The placeholders a document may write for the path of m: FILE for the input, OUTPUT for
// the output, PATH for either.
std::set<std::string> placeholders(const message& m) {
  return {m.path == namedpath::kInput ? "FILE" : "OUTPUT", "PATH"};
}

// The message of each row of the README's table of messages, with its status.
struct readmerow {
  std::string message;
  std::string status;
};

std::vector<readmerow> readmetable(const std::string& readme) {
  std::vector<readmerow> rows;
  bool in = false;
  for (const std::string& line : lines(readme)) {
    if (line == "| line | meaning | status |") {
      in = true;
      continue;
    }
    if (!in || line.rfind("|---", 0) == 0) continue;
    if (line.rfind("| `", 0) != 0) break;
    const std::size_t end = line.find('`', 3);
    const std::size_t last = line.rfind('|', line.size() - 2);
    std::string status = line.substr(last + 1, line.size() - last - 2);
    status.erase(0, status.find_first_not_of(' '));
    status.erase(status.find_last_not_of(' ') + 1);
    rows.push_back({line.substr(3, end - 3), status});
  }
  return rows;
}

// The messages the man page's MESSAGES section lists, each a ".B" line after a ".TP".
std::vector<std::string> mantable(const std::string& page) {
  std::vector<std::string> out;
  bool in = false;
  std::string previous;
  for (const std::string& line : lines(page)) {
    if (line.rfind(".SH", 0) == 0) in = line == ".SH MESSAGES";
    if (in && previous == ".TP" && line.rfind(".B ", 0) == 0) out.push_back(line.substr(3));
    previous = line;
  }
  return out;
}

// Checks that a document's messages (where names it) are exactly those the table prints:
// each row's format under one of its placeholders, and nothing else.
void sameasthetable(const std::set<std::string>& messages, const char* where) {
  std::set<std::string> printed;
  for (const message& m : kMessages) {
    if (m.format == nullptr) continue;
    bool found = false;
    for (const std::string& p : placeholders(m)) {
      if (messages.count(shown(m.format, p)) == 0) continue;
      printed.insert(shown(m.format, p));
      found = true;
    }
    EXPECT_TRUE(found) << "not in " << where << ", with its path: " << m.format;
  }
  for (const std::string& doc : messages)
    EXPECT_EQ(printed.count(doc), 1u) << where << " shows what the tool never prints: " << doc;
}

const std::string kReadme = readfile(std::string(ENCODE_SOURCE_DIR) + "/README.md");
const std::string kPage = readfile(std::string(ENCODE_SOURCE_DIR) + "/docs/encode.1");

TEST(Messages, EveryFailureHasOneRow) {
  const sideresult failures[] = {
      inputresult::kCantOpen,  inputresult::kCantRead,  inputresult::kNotText,
      inputresult::kChanged,   encoderesult::kTraced,   encoderesult::kNoMemory,
      outputresult::kSameFile, outputresult::kCantOpen, outputresult::kCantWrite,
      outputresult::kCantSync, outputresult::kHeld,
  };
  for (const sideresult& r : failures) {
    SCOPED_TRACE("side " + std::to_string(static_cast<int>(r.from)) + ", value " +
                 std::to_string(r.value));
    const message* m = messagefor(r);
    ASSERT_NE(m, nullptr);
    int rows = 0;
    for (const message& other : kMessages) rows += other.result == r;
    EXPECT_EQ(rows, 1);
  }
  EXPECT_EQ(std::size(kMessages), std::size(failures)) << "a row for no failure";
  EXPECT_EQ(messagefor(inputresult::kOk), nullptr);
  EXPECT_EQ(messagefor(encoderesult::kOk), nullptr);
  EXPECT_EQ(messagefor(outputresult::kOk), nullptr);
}

TEST(Messages, RowsAreWhole) {
  for (const message& m : kMessages) {
    SCOPED_TRACE(m.format != nullptr ? m.format : "(none)");
    if (m.format == nullptr) {
      // Only a failed standard output has no message: nothing more can be said there.
      EXPECT_TRUE(m.result == outputresult::kHeld);
      continue;
    }
    EXPECT_NE(shown(m.format, "PATH"), "") << "one %s, one line";
    EXPECT_EQ(std::strchr(std::strchr(m.format, '%') + 1, '%'), nullptr) << "only the path";
    EXPECT_EQ(m.words != nullptr, m.reason != reasonform::kSystem);
    if (m.reason == reasonform::kOffset) {
      EXPECT_NE(std::strstr(m.words, "%llu"), nullptr);
    }
    if (m.reason == reasonform::kWords) {
      EXPECT_EQ(std::strchr(m.words, '%'), nullptr);
    }
  }
}

// The README's table holds the two first lines, then each message the table can print, once,
// with status 1, and nothing else.
TEST(Messages, AsTheReadmeTableShowsThem) {
  const std::vector<readmerow> rows = readmetable(kReadme);
  ASSERT_GE(rows.size(), 2u) << "no table of messages in README.md";
  EXPECT_EQ(rows[0].message, shown(kEncrypting, "FILE"));
  EXPECT_EQ(rows[1].message, shown(kOutputIs, "OUTPUT"));
  std::set<std::string> messages;
  for (std::size_t i = 2; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].status, "1") << rows[i].message;
    EXPECT_TRUE(messages.insert(rows[i].message).second) << "twice: " << rows[i].message;
  }
  sameasthetable(messages, "README.md's table of messages");
}

TEST(Messages, AsTheManPageListsThem) {
  const std::vector<std::string> listed = mantable(kPage);
  ASSERT_FALSE(listed.empty()) << "no MESSAGES in docs/encode.1";
  const std::set<std::string> messages(listed.begin(), listed.end());
  EXPECT_EQ(messages.size(), listed.size()) << "a message listed twice";
  sameasthetable(messages, "the man page's MESSAGES");
  const std::string first = "Standard output receives \"" + shown(kEncrypting, "FILE") +
                            "\" and \"" + shown(kOutputIs, "OUTPUT") + "\" first";
  EXPECT_NE(kPage.find(first), std::string::npos) << first;
}

// The tool's own reasons on standard error are the README's words, with N for an offset
// (the README's lines joined, as a reader reads them).
TEST(Messages, ReasonsInTheReadmeWords) {
  std::string flat;
  for (const std::string& line : lines(kReadme)) flat += line + " ";
  for (const message& m : kMessages) {
    if (m.words == nullptr) continue;
    std::string words(m.words);
    const std::size_t at = words.find("%llu");
    if (at != std::string::npos) words.replace(at, 4, "N");
    EXPECT_NE(flat.find("`" + words + "`"), std::string::npos) << words;
  }
}

// The line on a first dot in a folder, as the README and the man page show it for ./notes.txt:
// the driver's words (the page writes the apostrophe and the quotes as roff's).
TEST(Messages, TheFirstDotLineAsTheDocumentsShowIt) {
  std::string flat;
  for (const std::string& line : lines(kReadme)) flat += line + " ";
  const std::string line = std::string("encode: ") + kDotFolderWords + " \"./\": .dnc";
  EXPECT_NE(flat.find("`" + line + "`"), std::string::npos) << line;
  std::string page = kPage;
  for (const auto& [roff, plain] :
       {std::pair<std::string, std::string>{"\\(aq", "'"}, {"\\(dq", "\""}})
    for (std::size_t at = 0; (at = page.find(roff, at)) != std::string::npos;)
      page.replace(at, roff.size(), plain);
  EXPECT_NE(page.find(".B " + line + "\n"), std::string::npos) << line;
}

}  // namespace
