#!/usr/bin/env bash
# Writes the script examples of docs/ldl.md into fuzz/corpus/ldl as seeds,
# one file per example, named by its position and its "# file:" name.
set -euo pipefail
cd "$(dirname "$0")/../../.."
out=fuzz/corpus/ldl
rm -f "$out"/doc-*.ldl
awk -v out="$out" '
  /^```ldl$/ { n++; body = ""; inside = 1; next }
  /^```$/ && inside { split(first, f, ": "); name = sprintf("%s/doc-%02d-%s", out, n, f[2]);
                      printf "%s", body > name; close(name); inside = 0; first = ""; next }
  inside { if (first == "") first = $0; body = body $0 "\n" }
' docs/ldl.md
ls "$out"
