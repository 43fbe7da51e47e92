#!/bin/sh
# Writes the Unicode tables of src/core/unicode.cpp from the Unicode Character
# Database files of Debian's unicode-data package:
#   kWhiteSpace        ranges of White_Space (PropList.txt)
#   kLetterOrDigit     ranges of Alphabetic (DerivedCoreProperties.txt) and of the
#                      general categories Nd, Nl and No (UnicodeData.txt)
#   kCased             ranges of Cased (DerivedCoreProperties.txt)
#   kCaseIgnorable     ranges of Case_Ignorable (DerivedCoreProperties.txt)
#   kSimpleLower       {code, lower} of every Simple_Lowercase_Mapping (UnicodeData.txt)
#   kFullLower         {code, {lower...}} of SpecialCasing.txt's unconditional lower-case
#                      mappings that differ from the character itself
#   kFinalSigmaLower   the same for its Final_Sigma mappings (no language condition)
# Ranges are sorted, merged and written as {first, last}.
# Usage: gen_unicode.sh UNICODE_DIR output.inc
set -eu
export LC_ALL=C  # the same bytes out whatever the caller's locale
ucd="$1"
out="$2"
for f in UnicodeData.txt SpecialCasing.txt PropList.txt DerivedCoreProperties.txt; do
  [ -r "$ucd/$f" ] || { echo "gen_unicode: $ucd/$f is missing (Debian package unicode-data)" >&2; exit 1; }
done

# Stage 1: one line per fact, "TABLE<TAB>first<TAB>last" for ranges and
# "TABLE<TAB>code<TAB>mapping..." for mappings, all numbers in decimal.
awk '
function hex(s,   i, n) {
  gsub(/[ \t]/, "", s)
  n = 0
  s = toupper(s)
  for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789ABCDEF", substr(s, i, 1)) - 1
  return n
}
function codes(s,   parts, k, n, r) {
  n = split(s, parts, " ")
  r = ""
  for (k = 1; k <= n; k++) if (parts[k] != "") r = r (r == "" ? "" : " ") hex(parts[k])
  return r
}
function range(table, field,   ends) {
  if (split(field, ends, /\.\./) == 2) print table "\t" hex(ends[1]) "\t" hex(ends[2])
  else print table "\t" hex(field) "\t" hex(field)
}
FNR == 1 { file = FILENAME; sub(/.*\//, "", file) }
/^#/ || /^[ \t]*$/ { next }
file == "UnicodeData.txt" {
  split($0, f, ";")
  code = hex(f[1])
  if (f[2] ~ /, First>$/) { first = code; next }
  lo = (f[2] ~ /, Last>$/) ? first : code
  if (f[3] == "Nd" || f[3] == "Nl" || f[3] == "No") print "kLetterOrDigit\t" lo "\t" code
  if (f[14] != "") print "kSimpleLower\t" code "\t" hex(f[14])
  next
}
file == "SpecialCasing.txt" {
  sub(/#.*/, "")
  n = split($0, f, ";")
  cond = n >= 6 ? f[5] : ""
  gsub(/^ +| +$/, "", cond)
  lower = codes(f[2])
  code = hex(f[1])
  if (lower == code) next
  if (cond == "") print "kFullLower\t" code "\t" lower
  else if (cond == "Final_Sigma") print "kFinalSigmaLower\t" code "\t" lower
  next
}
{
  sub(/#.*/, "")
  split($0, f, ";")
  prop = f[2]
  gsub(/[ \t]/, "", prop)
  if (file == "PropList.txt" && prop == "White_Space") range("kWhiteSpace", f[1])
  if (file == "DerivedCoreProperties.txt") {
    if (prop == "Alphabetic") range("kLetterOrDigit", f[1])
    else if (prop == "Cased") range("kCased", f[1])
    else if (prop == "Case_Ignorable") range("kCaseIgnorable", f[1])
  }
}
' "$ucd/UnicodeData.txt" "$ucd/SpecialCasing.txt" "$ucd/PropList.txt" "$ucd/DerivedCoreProperties.txt" \
  | sort -t '	' -k1,1 -k2,2n \
  | awk -F '\t' '
function hexs(n) { return sprintf("0x%04X", n) }
function close_table() {
  if (table == "") return
  if (is_range && have) print "    {" hexs(lo) ", " hexs(hi) "},"
  print "};"
  print ""
}
$1 != table {
  close_table()
  table = $1
  is_range = (table ~ /^k(WhiteSpace|LetterOrDigit|Cased|CaseIgnorable)$/)
  have = 0
  if (is_range) print "constexpr CodeRange " table "[] = {"
  else if (table == "kSimpleLower") print "constexpr SimpleLower " table "[] = {"
  else print "constexpr FullLower " table "[] = {"
}
is_range {
  a = $2 + 0; b = $3 + 0
  if (have && a <= hi + 1) { if (b > hi) hi = b; next }
  if (have) print "    {" hexs(lo) ", " hexs(hi) "},"
  lo = a; hi = b; have = 1
  next
}
table == "kSimpleLower" { print "    {" hexs($2) ", " hexs($3) "},"; next }
{
  n = split($3, m, " ")
  s = ""
  for (k = 1; k <= n; k++) s = s (k > 1 ? ", " : "") hexs(m[k])
  print "    {" hexs($2) ", {" s "}},"
}
END { close_table() }
' > "$out.tmp"
for t in kWhiteSpace kLetterOrDigit kCased kCaseIgnorable kSimpleLower kFullLower kFinalSigmaLower; do
  grep -q "^constexpr [A-Za-z]* $t\[\]" "$out.tmp" || { echo "gen_unicode: no entries for $t" >&2; exit 1; }
done
mv "$out.tmp" "$out"
