#!/usr/bin/env bash
# Brings a fresh Debian machine to the point where `make` can build and test:
# system packages by name, then the project virtualenv. Checks before it
# installs, so a second run on a ready machine takes well under a second.
set -euo pipefail
cd "$(dirname "$0")/.."

SYSTEM_PACKAGES=(build-essential cmake ninja-build ccache pkg-config libsqlite3-dev libxxhash-dev
                 libtomlplusplus-dev libicu-dev libgtest-dev liblmdb-dev zip)
# pytest-xdist runs the Python tests on every core (`make pytest`); a name
# whose module is not the name with dashes made underscores says so after a colon.
PYTHON_PACKAGES=(scikit-build-core pytest hypothesis blake3 pytest-xdist:xdist)

missing=()
for p in "${SYSTEM_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing system packages: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

PY=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  echo "setup: creating .venv"
  "$PY" -m venv .venv
fi
need=()
for entry in "${PYTHON_PACKAGES[@]}"; do
  p=${entry%%:*}
  mod=${entry#*:}
  [ "$entry" != "$p" ] || mod=${p//-/_}
  .venv/bin/python -c "import importlib.util,sys; sys.exit(importlib.util.find_spec('$mod') is None)" \
    2>/dev/null || need+=("$p")
done
if ((${#need[@]})); then
  echo "setup: installing Python packages: ${need[*]}"
  .venv/bin/python -m pip install -q --disable-pip-version-check "${need[@]}"
fi
