# Sourced by the benchmark scripts: the generated history they share.
# bench_history <make_history> <messages> sets $data to its folder under
# bench/data/ (git-ignored; one folder per size) and writes it there once:
# <messages> messages over 3,000 chats and 3,000 contacts, seed 42. Delete the
# folder to write it again. Needs $root.
bench_history() {
  local make_history="$1" messages="$2" chats=3000 contacts=3000 seed=42
  data="$root/bench/data/history-m${messages}-c${chats}-k${contacts}-s${seed}"
  if [ ! -f "$data/.complete" ]; then
    echo "[bench] writing the history into $data (once)" >&2
    rm -rf "$data"
    "$make_history" "$data" --messages "$messages" --chats "$chats" --contacts "$contacts" --seed "$seed" >&2
    touch "$data/.complete"
  fi
}
