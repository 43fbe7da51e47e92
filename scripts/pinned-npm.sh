# Sourced by the scripts that fetch pinned npm packages into a build folder.

# install_pinned <pinned> <target> [npm ci options]: installs the packages of
# <pinned>/package-lock.json into <target>/node_modules with `npm ci` (every
# package checked against its integrity hash), unless <target> already holds
# that same lock file; npm's output goes to standard error.
install_pinned() {
  local pinned="$1" target="$2"
  shift 2
  if [ -d "$target/node_modules" ] && cmp -s "$pinned/package-lock.json" "$target/package-lock.json"; then
    return 0
  fi
  rm -rf "$target"
  mkdir -p "$target"
  cp "$pinned/package.json" "$pinned/package-lock.json" "$target/"
  (cd "$target" && npm ci "$@" --no-audit --no-fund --loglevel=error >&2)
}
