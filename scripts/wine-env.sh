# Sourced by the scripts that run Windows programs: Wine without a display or
# debug output, UTF-8 arguments (without LANG=C.UTF-8 Wine mangles non-ASCII
# ones), and a prefix of its own inside the Windows build folder. Needs $build.
export WINEDEBUG=-all
export LANG=C.UTF-8
export WINEPREFIX="${WINEPREFIX:-$build/wine-prefix}"
# No prompt to install Mono or Gecko: nothing here needs them.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY

# Creates the prefix on first use, then starts one Wine server with its
# background services and keeps it until stop_wine. Each program would
# otherwise start its own server (about 1.5 s each), and the services that a
# new server starts inherit that program's standard output: whoever reads it
# (CTest listing or running a test) would wait for them to end. So the
# services start here, with their output going nowhere, and the server stays
# up for the whole run; whoever calls start_wine calls stop_wine at the end.
start_wine() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot --init >/dev/null 2>&1
    wineserver -w
  fi
  wineserver -p </dev/null >/dev/null 2>&1 || true  # fails when one is running already
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}

stop_wine() {
  wineserver -k 2>/dev/null || true
}
