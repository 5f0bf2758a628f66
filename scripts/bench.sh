#!/usr/bin/env bash
# Benchmarks: installs the Debian packages they need, builds the helper and the programs under
# bench/ in build-bench/, and runs the driver, which measures every figure inside bubblewrap
# sandboxes and prints one table of ratios. Not part of CI; run as root on Debian 12.
#
#   scripts/bench.sh [--quick] [--only FIGURE] [--json FILE]
#     --quick          fewer runs: a rough table in under a minute (several without)
#     --only FIGURE    one group of figures: cold, log, cgroup, keychain, server, enrolment,
#                      memory, lists, removal or install
#     --json FILE      also writes every figure, with the measurements behind it, to FILE
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

if ((EUID != 0)); then
  echo "$0: run as root (the sandboxes and the helper's identity need it)" >&2
  exit 1
fi

packages=(
  cmake ninja-build g++ pkg-config
  libplist-dev libexpat1-dev libxml2-dev libsystemd-dev libsqlite3-dev libsodium-dev libseccomp-dev nlohmann-json3-dev
  bubblewrap util-linux coreutils dbus-daemon sqlite3 python3
)

source "$top/scripts/packages.sh"

install_packages "${packages[@]}"
build=$top/build-bench
# The tests' sandbox library builds without the tests.
cmake -S "$top" -B "$build" -G Ninja -DQUON_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target quon-bench >/dev/null
# The same source without the commands' confinement: the reference of what confinement costs.
unconfined=$top/build-bench-unconfined
cmake -S "$top" -B "$unconfined" -G Ninja -DQUON_CONFINE=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build "$unconfined" --target quon-helper >/dev/null
export QUON_BENCH_UNCONFINED=$unconfined/quon-helper
# From the caller's folder, so that a relative --json FILE lands there.
exec "$build/bench/quon-bench" "$@"
