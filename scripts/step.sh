#!/usr/bin/env bash
# Runs one set-up or build step, saying what it is and how long it took:
#   step.sh "Installing Python packages" cmd args...
# Times count from KOVA_T0 (epoch seconds, set by the Makefile) when given, so
# every step of one `make` run shows the time since it started.
set -uo pipefail
name=$1; shift
now() { date +%s.%N; }
t0=${KOVA_T0:-$(now)}
start=$(now)
stamp() { awk -v a="$t0" -v b="$(now)" 'BEGIN { s = b - a; printf "[%2d:%02d]", s / 60, s % 60 }'; }
echo "$(stamp) $name ..."
"$@"
rc=$?
took=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.1f s", b - a }')
if [ $rc -eq 0 ]; then
  echo "$(stamp) $name: done in $took"
else
  echo "$(stamp) $name: FAILED after $took (exit $rc)" >&2
fi
exit $rc
