# Sourced by the scripts that build or test under each CPython that pyenv provides.
# version_venv VERSION: sets `minor` (X.Y), `venv` (build/venv-X.Y) and `py` (its
# python), making the environment when it is missing or of another patch release;
# returns 1 with a message when pyenv has no such CPython.
pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
version_venv() {
  local version=$1 interp
  interp=$pyenv_root/versions/$version/bin/python3
  if [ ! -x "$interp" ]; then
    echo "Skipping CPython $version: not installed (no $interp)"
    return 1
  fi
  minor=${version%.*}
  venv=build/venv-$minor
  py=$venv/bin/python
  if [ ! -x "$py" ] || [ "$("$py" -c 'import platform; print(platform.python_version())')" != "$version" ]; then
    ./scripts/step.sh "CPython $version: virtual environment $venv" "$interp" -m venv --clear "$venv"
  fi
}
