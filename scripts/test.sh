#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, builds, and runs every test.
# Run as root on Debian 12; the end-to-end tests run the helper in bubblewrap sandboxes.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config
  libplist-dev libsystemd-dev libsqlite3-dev libsodium-dev nlohmann-json3-dev
  googletest libgtest-dev libgmock-dev
  bubblewrap util-linux procps psmisc dbus-daemon dbus-bin
  mandoc man-db
)

install_packages() {
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  export DEBIAN_FRONTEND=noninteractive
  if ((${#missing[@]} == 0)); then
    apt-get update -qq || true
    return
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build_dir=build
build_only=false
for arg in "$@"; do
  case "$arg" in
    --build-only) build_only=true ;;  # what the demo needs: packages and a build
    *) echo "usage: $0 [--build-only]" >&2; exit 2 ;;
  esac
done

install_packages
cmake -S . -B "$build_dir" -G Ninja
cmake --build "$build_dir"
$build_only && exit 0
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
