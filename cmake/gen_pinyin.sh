#!/bin/sh
# Writes the pinyin table: one line "{0xCODEPOINT, \"reading\"}," per character
# that Unihan gives a kMandarin reading. The first listed reading is taken and
# its tone marks are removed; ü is written as v, the usual toneless spelling.
# Usage: gen_pinyin.sh Unihan_Readings.txt.bz2 output.inc
set -eu
src="$1"
out="$2"
bzcat "$src" \
  | awk -F '\t' '$1 ~ /^U\+/ && $2 == "kMandarin" { split($3, r, " "); printf "%6s\t%s\n", substr($1, 3), r[1] }' \
  | sed -e 's/[āáǎà]/a/g' -e 's/[ēéěè]/e/g' -e 's/[īíǐì]/i/g' -e 's/[ōóǒò]/o/g' \
        -e 's/[ūúǔù]/u/g' -e 's/[ǖǘǚǜü]/v/g' -e 's/[ńňǹ]/n/g' -e 's/ḿ/m/g' \
  | LC_ALL=C sort -t '	' -k1,1 \
  | awk -F '\t' '{ c = $1; gsub(/ /, "", c); printf "{0x%s, \"%s\"},\n", c, $2 }' > "$out.tmp"
if LC_ALL=C grep -q '[^ -~]' "$out.tmp"; then
  echo "gen_pinyin: a reading kept a non-ASCII letter" >&2
  exit 1
fi
mv "$out.tmp" "$out"
