// The free space of a small disk, as the suites that fill one measure and leave it.
#ifndef ENCODE_TESTS_OUTPUT_DISKSPACE_H
#define ENCODE_TESTS_OUTPUT_DISKSPACE_H

#include <cstdint>
#include <string>

// The free space of the filesystem of folder for a user, or with root, for root (the blocks
// kept for root included). 0 when it cannot be read.
std::uint64_t freespace(const std::string& folder, bool root);

// Fills the filesystem of folder until a user has `bytes` free or less: a file folder/filler,
// its blocks allocated where the filesystem can, else written. False when a step failed.
bool leave(const std::string& folder, std::uint64_t bytes);

#endif  // ENCODE_TESTS_OUTPUT_DISKSPACE_H
