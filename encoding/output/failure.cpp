// A failure record copies what it names (the folder, the words, the file left behind) into
// its own arrays, so that a road can be let go, and its failure still read, reported or
// copied into the pending output's record. Its reason is worded here, the one place that
// knows which of its parts a reason shows.
#include "encoding/output/failure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

outputresult outputfailure::record(const char* call, outputresult result) {
  call_ = call;
  error_ = call != nullptr ? errno : 0;
  where_[0] = '\0';
  words_[0] = '\0';
  return result;
}

outputresult outputfailure::recordin(const char* folder, const char* call, outputresult result) {
  record(call, result);
  std::snprintf(where_, sizeof where_, "%s", folder);
  return result;
}

outputresult outputfailure::recordwords(const char* words, outputresult result) {
  record(nullptr, result);
  std::snprintf(words_, sizeof words_, "%s", words);
  return result;
}

void outputfailure::recordleftover(const char* folder, const char* name) {
  const std::size_t length = std::strlen(folder);
  const bool here = std::strcmp(folder, ".") == 0;
  const bool slashed = length > 0 && folder[length - 1] == '/';
  std::snprintf(leftover_, sizeof leftover_, "%s%s%s", here ? "" : folder,
                here || slashed ? "" : "/", name);
}

void outputfailure::takeleftover(const outputfailure& other) {
  if (other.leftover_[0] != '\0') std::memcpy(leftover_, other.leftover_, sizeof leftover_);
}

void outputfailure::reason(char* out, std::size_t room) const {
  if (words_[0] != '\0') {
    std::snprintf(out, room, "%s", words_);
  } else if (call_ == nullptr) {
    std::snprintf(out, room, "cannot be written");
  } else if (where_[0] != '\0') {
    // The copy's folder, shown as the messages show a path.
    const int lead = std::snprintf(out, room, "the copy in ");
    if (lead < 0 || static_cast<std::size_t>(lead) >= room) return;
    std::size_t taken = 0;
    const std::size_t used = static_cast<std::size_t>(lead) +
                             escapepath(out + lead, room - static_cast<std::size_t>(lead), where_,
                                        std::strlen(where_), &taken);
    if (used >= room) {
      out[room - 1] = '\0';
      return;
    }
    std::snprintf(out + used, room - used, ": %s: %s", call_, std::strerror(error_));
  } else if (error_ == 0) {
    std::snprintf(out, room, "%s failed", call_);
  } else {
    std::snprintf(out, room, "%s: %s", call_, std::strerror(error_));
  }
}
