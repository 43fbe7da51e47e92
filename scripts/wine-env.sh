# Sourced by the scripts that run Windows programs: Wine without a display or
# debug output, UTF-8 arguments (without LANG=C.UTF-8 Wine mangles non-ASCII
# ones), and a prefix of its own inside the Windows build folder. Needs $build.
export WINEDEBUG=-all
export LANG=C.UTF-8
export WINEPREFIX="${WINEPREFIX:-$build/wine-prefix}"
# No prompt to install Mono or Gecko: nothing here needs them.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY

# Creates the prefix on first use, then keeps one Wine server running (each
# program would otherwise start its own, about 1.5 s each) until stop_wine,
# or a minute after the last program ends.
start_wine() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot --init >/dev/null 2>&1
    wineserver -w
  fi
  wineserver -p60 2>/dev/null || true  # fails when one is running already
}

stop_wine() {
  wineserver -k 2>/dev/null || true
}
