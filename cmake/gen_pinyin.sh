#!/bin/sh
# Writes the pinyin table: one line "{0xCODEPOINT, \"reading\"}," per character
# that Unihan gives a kMandarin reading. The first listed reading is taken and
# its tone marks are removed; ü is written as v, the usual toneless spelling.
# Usage: gen_pinyin.sh Unihan_Readings.txt.bz2 output.inc
#
# Every tool works on bytes (LC_ALL=C), whatever the caller's locale: a
# bracket such as [āá] is a set of characters only under a UTF-8 locale, and a
# set of single bytes under any other, which would turn "mù" into "mau". The
# marked letters are therefore replaced as whole byte sequences.
set -eu
export LC_ALL=C
src="$1"
out="$2"
bzcat "$src" \
  | awk -F '\t' '$1 ~ /^U\+/ && $2 == "kMandarin" { split($3, r, " "); printf "%6s\t%s\n", substr($1, 3), r[1] }' \
  | sed -E -e 's/ā|á|ǎ|à/a/g' -e 's/ē|é|ě|è/e/g' -e 's/ī|í|ǐ|ì/i/g' -e 's/ō|ó|ǒ|ò/o/g' \
        -e 's/ū|ú|ǔ|ù/u/g' -e 's/ǖ|ǘ|ǚ|ǜ|ü/v/g' -e 's/ń|ň|ǹ/n/g' -e 's/ḿ/m/g' \
  | sort -t '	' -k1,1 \
  | awk -F '\t' '{ c = $1; gsub(/ /, "", c); printf "{0x%s, \"%s\"},\n", c, $2 }' > "$out.tmp"
if grep -q '[^ -~]' "$out.tmp"; then
  echo "gen_pinyin: a reading kept a non-ASCII letter" >&2
  exit 1
fi
mv "$out.tmp" "$out"
