#!/usr/bin/env bash
# Installs the system packages that building and testing need (Debian/Ubuntu).
# Packages already present are left alone, so this is cheap to run again.
set -euo pipefail
pkgs=(g++ cmake make libgtest-dev ccache libssl-dev openssl)
# A Debian system Python needs its venv and header packages; other Pythons bring their own.
python=${PYTHON:-python3}
if ! "$python" -c 'import sys; sys.exit(sys.version_info < (3, 11))' 2>/dev/null; then
  echo "kova-driver needs CPython 3.11 or newer; $python is $("$python" --version 2>/dev/null || echo "not found")." >&2
  echo "Name another interpreter: make PYTHON=python3.12 ..." >&2
  exit 1
fi
if ! "$python" -c 'import ensurepip, sysconfig, os, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' 2>/dev/null; then
  pkgs+=(python3-venv python3-dev)
fi
[ "${KOVA_WITH_FUZZ:-0}" = 1 ] && pkgs+=(clang libclang-rt-14-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
echo "Installing system packages: ${missing[*]}"
# On a freshly booted machine another package manager (unattended upgrades) may
# hold apt's locks: wait for it instead of failing. apt-get waits for the dpkg
# lock by itself (DPkg::Lock::Timeout) but not for the package lists' lock.
lock_wait=${KOVA_APT_LOCK_TIMEOUT:-900}
apt_get() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@"; }
deadline=$((SECONDS + lock_wait))
until out=$(apt_get update -qq 2>&1); do
  if ! grep -q "Could not get lock" <<<"$out" || [ "$SECONDS" -ge "$deadline" ]; then
    echo "$out" >&2
    exit 1
  fi
  [ -n "${waited:-}" ] || echo "Waiting for another package manager to release apt's lock: ${out%%$'\n'*}"
  waited=1
  sleep 5
done
apt_get install -y -qq "${missing[@]}" >/dev/null
