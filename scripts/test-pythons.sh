#!/usr/bin/env bash
# Builds the extension and runs the Python test suite under each CPython that pyenv
# provides, each in its own virtual environment (build/venv-X.Y) and CMake build
# directory (build/py-X.Y); a version that is not installed is skipped with a message.
#   test-pythons.sh [VERSION...]        default: 3.11.7 3.12.1 3.13.0
# The wheel tests are left to `make test`: they test the wheel of the main environment.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/pyenv-venv.sh
versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.11.7 3.12.1 3.13.0)
main_py=${PY:-.venv/bin/python}
# Every build reads the Boost headers of the main environment, and the C++ core's
# compile commands are then the same in every build directory: ccache compiles it
# once. Debug information may name another build directory as its origin.
boost=$("$main_py" -c 'import boost_headers; print(boost_headers.get_include())')
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

results=()
status=0
for version in "${versions[@]}"; do
  if ! version_venv "$version"; then
    results+=("CPython $version: skipped, not installed")
    continue
  fi
  if [ ! -e "$venv/.stamp" ] || [ pyproject.toml -nt "$venv/.stamp" ]; then
    # The test extra of pyproject.toml, and the build backend (the build is not isolated).
    mapfile -t deps < <("$py" -c 'import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["project"]["optional-dependencies"]["test"]))')
    ./scripts/step.sh "CPython $version: test packages" \
      "$py" -m pip install -q "scikit-build-core>=0.10" "${deps[@]}"
    touch "$venv/.stamp"
  fi
  if ./scripts/step.sh "CPython $version: extension (build/py-$minor)" \
       env PY="$py" KOVA_BUILD_DIR="build/py-$minor" ./scripts/build-ext.sh \
       -Ccmake.define.KOVA_BOOST_INCLUDE_DIR="$boost" &&
     ./scripts/step.sh "CPython $version: Python tests" "$py" -m pytest -q -m "not wheel"; then
    results+=("CPython $version: passed")
  else
    results+=("CPython $version: FAILED")
    status=1
  fi
done
printf '%s\n' "${results[@]}"
exit $status
