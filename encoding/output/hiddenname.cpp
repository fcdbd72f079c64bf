#include "encoding/output/hiddenname.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "encoding/output/files.h"

namespace {

// The tag between a hidden name's stem and its letters: it marks the file as this tool's, so
// that the sweep takes no file that a user named (a ".notes.dnc.backup").
constexpr char kTempTag[] = ".encode-";
constexpr std::size_t kTempTagLength = sizeof kTempTag - 1;

// ".NAME.encode-XXXXXX" must fit one path component.
constexpr std::size_t kTempStemMax = NAME_MAX - 1 - kTempTagLength - 6;

// Writes six random letters or digits and a terminator into out.
void pickletters(char* out) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^
                      static_cast<std::uint64_t>(getpid()) << 32;
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(x >> 56);
      x *= 0x9E3779B97F4A7C15ull;
    }
  }
  for (int i = 0; i < 6; ++i) out[i] = kLetters[bytes[i] % 62];
  out[6] = '\0';
}

// Removes name in the folder dirfd if it is what an ended run left (see removeleftovers).
void removeleftover(int dirfd, const char* name, uid_t owner) {
  struct stat named;
  if (fstatat(dirfd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
      named.st_nlink != 1 ||
      (named.st_uid != geteuid() && !(geteuid() == 0 && named.st_uid == owner)))
    return;
  const int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat opened, still;
  if (fstat(fd, &opened) == 0 && samefile(opened, named) && lockfile(fd) == lockstate::kTaken &&
      fstatat(dirfd, name, &still, AT_SYMLINK_NOFOLLOW) == 0 && samefile(still, opened))
    unlinkat(dirfd, name, 0);  // gone already, or not to be removed: it stays
  close(fd);
}

}  // namespace

void hiddenname(const char* name, char* out) {
  char letters[7];
  pickletters(letters);
  const std::size_t stem = std::min(std::strlen(name), kTempStemMax);
  std::snprintf(out, NAME_MAX + 1, ".%.*s%s%s", static_cast<int>(stem), name, kTempTag, letters);
}

bool ishiddenname(const char* entry, const char* name) {
  const std::size_t stem = std::min(std::strlen(name), kTempStemMax);
  if (std::strlen(entry) != 1 + stem + kTempTagLength + 6 || entry[0] != '.' ||
      std::strncmp(entry + 1, name, stem) != 0 ||
      std::strncmp(entry + 1 + stem, kTempTag, kTempTagLength) != 0)
    return false;
  for (const char* p = entry + 1 + stem + kTempTagLength; *p != '\0'; ++p) {
    const bool letter = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z');
    if (!letter && !(*p >= '0' && *p <= '9')) return false;
  }
  return true;
}

void removeleftovers(int dirfd, const char* name, uid_t owner) {
  const int listing = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* folder = fdopendir(listing);
  if (folder == nullptr) {
    close(listing);
    return;
  }
  while (const dirent* entry = readdir(folder))
    if (ishiddenname(entry->d_name, name)) removeleftover(dirfd, entry->d_name, owner);
  closedir(folder);
}
