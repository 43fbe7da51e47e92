#!/bin/sh
# Times export_messages of a history's largest chat through the server, in
# both formats, next to the sqlite3 shell reading the same rows in the same
# order, and reports the server's peak resident memory of each run.
#
#   bench/export_bench.sh <server> <data-root>
#
# The history comes from make_history, e.g.
#   make_history /tmp/h5bench --messages 2000000 --chats 3000 --contacts 3000 --seed 1
set -eu

server=${1:?usage: export_bench.sh <server> <data-root>}
root=${2:?usage: export_bench.sh <server> <data-root>}
db="$root/database/message_all.db"
config="$root/config.json"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
seconds() { echo "$1 $2" | awk '{ printf "%.2f", $2 - $1 }'; }

talker=$(sqlite3 "$db" "SELECT talker FROM message_all GROUP BY talker ORDER BY COUNT(*) DESC LIMIT 1")
count=$(sqlite3 "$db" "SELECT COUNT(*) FROM message_all WHERE talker = '$talker'")
echo "chat $talker: $count messages"

# sqlite3 shell: the export's columns and order, rows discarded.
sqlite3 "$db" "SELECT COUNT(*) FROM message_all" > /dev/null  # warm the page cache
start=$(now)
sqlite3 "$db" "SELECT local_id, server_id, local_type, sort_seq, create_time, real_sender_id, status, message_content, media_file, recalled, orig_type, source_table, recall_time, recall_text, alt_content, alt_type FROM message_all WHERE talker = '$talker' ORDER BY create_time, local_id" > /dev/null
shell=$(seconds "$start" "$(now)")
echo "sqlite3 shell read: ${shell} s"

# The ping is answered when startup is over, so the time between its reply and
# the export's reply is the export alone.
for format in jsonl markdown; do
  printf '%s\n%s\n' \
    '{"jsonrpc":"2.0","id":1,"method":"ping"}' \
    "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"export_messages\",\"arguments\":{\"talker\":\"$talker\",\"format\":\"$format\"}}}" |
    /usr/bin/time -v -o "$work/time.txt" "$server" --config "$config" 2> /dev/null |
    while IFS= read -r line; do printf "%s %s\n" "$(now)" "$line"; done > "$work/replies.txt"
  ready=$(sed -n 1p "$work/replies.txt" | cut -d' ' -f1)
  done_at=$(sed -n 2p "$work/replies.txt" | cut -d' ' -f1)
  export=$(seconds "$ready" "$done_at")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  file=$(sed -n 2p "$work/replies.txt" | sed -n 's/.*\\"file\\": \\"\([^\\]*\)\\".*/\1/p')
  bytes=$(sed -n 2p "$work/replies.txt" | sed -n 's/.*\\"bytes\\": \([0-9]*\).*/\1/p')
  ratio=$(echo "$export $shell" | awk '{ printf "%.1f", $1 / $2 }')
  echo "export $format: ${export} s (${ratio}x the shell), ${bytes} bytes, peak RSS ${rss} kB"
  [ -n "$file" ] && rm -f "$file"
done
