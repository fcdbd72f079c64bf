/* encodepipe [KEY]: encodes standard input to standard output with libencode's stream, as
 * `encode FILE [KEY]` encodes FILE into FILE's .dnc: the same bytes, for a text of any
 * length. KEY is read as the tool reads it (decimal, 0x hex or 0 octal, with a sign; what
 * follows the number is ignored); without it, the library's default key. A NUL in the input
 * is refused, as the tool refuses it. Status 0 when the whole text was written, 1 when a
 * read, a write or the encoder failed, with one line on standard error.
 *   cc encodepipe.c $(pkg-config --cflags --libs encode) -o encodepipe */
#include <encode/svcencode.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kPiece = 1 << 16 };

static int fail(const char* what, int error) {
  fprintf(stderr, "encodepipe: %s: %s\n", what, strerror(error));
  return 1;
}

/* The key as the tool reads it: strtol's number, clamped to a long, cut to 32 bits. */
static int readkey(const char* text) { return (int)(unsigned)(unsigned long)strtol(text, NULL, 0); }

int main(int argc, char** argv) {
  static char piece[kPiece];
  char* out = malloc(svcstreamroom(kPiece));
  svcstream* s;
  size_t n, written;
  if (out == NULL) return fail("memory", ENOMEM);
  s = svcstreamstart(argc > 1 ? readkey(argv[1]) : svcdefaultkey());
  if (s == NULL) return fail("the encoder refuses", errno);
  while ((n = fread(piece, 1, sizeof piece, stdin)) != 0) {
    if (memchr(piece, '\0', n) != NULL) {
      svcstreamdrop(s);
      return fail("standard input", EILSEQ);
    }
    written = svcstreamfeed(s, piece, n, out);
    if (fwrite(out, 1, written, stdout) != written) {
      svcstreamdrop(s);
      return fail("standard output", errno);
    }
  }
  if (ferror(stdin)) {
    svcstreamdrop(s);
    return fail("standard input", errno);
  }
  written = svcstreamend(s, out);
  if (fwrite(out, 1, written, stdout) != written || fclose(stdout) != 0)
    return fail("standard output", errno);
  free(out);
  return 0;
}
