#!/usr/bin/env sh
# Prints the benchmarks' sample text: 65,526 bytes of words and line feeds, the largest file
# the tool holds whole, the same every run.
awk 'BEGIN {
  split("the encode of text file group cipher number line and a to", w, " ")
  srand(1); n = 0; out = ""
  while (n < 65526) {
    word = w[int(rand() * 12) + 1] (rand() < 0.1 ? "\n" : " ")
    out = out word; n += length(word)
  }
  printf "%s", substr(out, 1, 65526)
}'
