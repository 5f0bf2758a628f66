#!/usr/bin/env bash
# Runs a scripted session of the front-end against the helper, inside the test sandbox: an
# ordinary user stages files, the helper does each job, and every step shows what it changed.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ! -x build/tests/quon-demo || ! -x build/quon-helper ]]; then
  scripts/test.sh --build-only
fi
cmake --build build --target quon-helper quon-stub quon-demo >/dev/null
exec build/tests/quon-demo "$@"
