#!/usr/bin/env bash
# Compiles the extension and installs the package into the virtual environment
# (with --wheel DIR: writes the wheel to DIR instead), showing the compiler's
# progress; the whole build output goes to build/py.log, and its tail is shown
# if the build fails. Further arguments go to pip (e.g. -Ccmake.define.X=Y).
#
# The CMake build directory is kept, so a rebuild compiles only what changed. It
# is also where `make cpp-test` builds the C++ tests: configured with them, but
# pip builds only the extension, and the core libraries are compiled once.
set -euo pipefail
cd "$(dirname "$0")/.."
py=${PY:-.venv/bin/python}
build_dir=${KOVA_BUILD_DIR:-build/py}
log=$build_dir.log
mkdir -p "$(dirname "$log")"
action=(install)
if [ "${1:-}" = --wheel ]; then action=(wheel -w "$2"); shift 2; fi
tty=0; [ -t 1 ] && tty=1
set +e
"$py" -m pip "${action[@]}" -v --no-build-isolation --no-deps \
  -Cbuild-dir="$build_dir" -Ccmake.build-type=RelWithDebInfo \
  -Ccmake.define.KOVA_BUILD_TESTS=ON -Cbuild.targets=_kova_driver_py "$@" . 2>&1 |
  tee "$log" |
  awk -v tty="$tty" '
    # Ninja prints "[done/total] Building CXX object src/CMakeFiles/<target>.dir/<file>.o".
    match($0, /\[[0-9]+\/[0-9]+\]/) {
      split(substr($0, RSTART + 1, RLENGTH - 2), n, "/")
      if (n[2] == 0) next
      what = $NF; sub(/^.*\.dir\//, "", what); sub(/\.o$/, "", what)
      line = sprintf("         building %3d%% (%d/%d) %s", 100 * n[1] / n[2], n[1], n[2], what)
      if (tty) { printf "\r\033[K%s", line; shown = 1; fflush() }
      else if (int(10 * n[1] / n[2]) > last || n[1] == n[2]) { print line; last = int(10 * n[1] / n[2]); fflush() }
    }
    END { if (shown) printf "\r\033[K" }'
rc=${PIPESTATUS[0]}
set -e
if [ "$rc" -ne 0 ]; then
  echo "The build failed; the end of $log:" >&2
  tail -n 60 "$log" >&2
  if grep -q -E ": (fatal )?error:|CMake Error" "$log"; then
    echo "The first errors:" >&2
    grep -m 10 -E ": (fatal )?error:|CMake Error" "$log" >&2
  fi
fi
exit "$rc"
