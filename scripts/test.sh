#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, builds, and runs every test.
# Run as root on Debian 12; the end-to-end tests run the helper in bubblewrap sandboxes.
#
#   scripts/test.sh              the whole suite, in build/
#   scripts/test.sh --sanitize   the whole suite built with ASan, UBSan and LSan, in
#                                build-sanitize/; any sanitizer report fails a test
#   scripts/test.sh --lint       scripts/lint.sh: the layer rule, the format check, clang-tidy
#                                and cppcheck over build/; then scripts/lint-probe.sh
#   scripts/test.sh --fuzz[=S]   every libFuzzer program for S seconds (default 60), in build-fuzz/
#   scripts/test.sh --ci         all of the above, as CI runs it
#   scripts/test.sh --build-only packages and the build in build/, nothing run
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config
  libplist-dev libexpat1-dev libxml2-dev libsystemd-dev libsqlite3-dev libsodium-dev libseccomp-dev nlohmann-json3-dev
  googletest libgtest-dev libgmock-dev
  bubblewrap util-linux procps psmisc dbus-daemon dbus-bin strace
  python3 e2fsprogs mount time acl attr
  adduser passwd  # quon-doctor's fixes (addgroup, useradd), pasted in the sandbox
  mandoc man-db
  systemd-journal-remote
  debootstrap systemd-container
)
# Only for the fuzzers and the static analysis.
analysis_packages=(clang libclang-rt-dev clang-tidy clang-format cppcheck)

source scripts/packages.sh

# Sanitizer reports end the run that has one (the helper's, whose standard error every test
# requires to be empty, or a test binary's). Another library preloaded before the runtime
# must not stop the helper: that is a case the tests make on purpose.
export_sanitizer_options() {
  export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:verify_asan_link_order=0
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  export LSAN_OPTIONS=
}

suite() {  # build folder, extra CMake arguments...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir"
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
}

plain=false sanitize=false lint=false fuzz=false build_only=false fuzz_seconds=60
(($# == 0)) && plain=true
for arg in "$@"; do
  case "$arg" in
    --build-only) build_only=true ;;  # what the demo needs: packages and a build
    --sanitize) sanitize=true ;;
    --lint) lint=true ;;
    --fuzz) fuzz=true ;;
    --fuzz=*) fuzz=true fuzz_seconds=${arg#--fuzz=} ;;
    --ci) plain=true sanitize=true lint=true fuzz=true ;;
    *) echo "usage: $0 [--build-only | --sanitize | --lint | --fuzz[=SECONDS] | --ci]" >&2; exit 2 ;;
  esac
done

if $lint || $fuzz; then
  install_packages "${packages[@]}" "${analysis_packages[@]}"
else
  install_packages "${packages[@]}"
fi

# build/ also holds the benchmark programs: the lint covers them, and a change elsewhere that
# breaks them fails the build.
build_options=(-DQUON_BENCH=ON)
if $build_only; then
  cmake -S . -B build -G Ninja "${build_options[@]}"
  cmake --build build
  exit 0
fi
if $plain || $lint; then
  if $plain; then
    suite build "${build_options[@]}"
  else
    cmake -S . -B build -G Ninja "${build_options[@]}" && cmake --build build
  fi
fi
if $sanitize; then
  (export_sanitizer_options && suite build-sanitize -DQUON_SANITIZE=ON)
fi
if $lint; then
  scripts/lint.sh build
  scripts/lint-probe.sh
fi
if $fuzz; then
  (export_sanitizer_options && scripts/fuzz.sh "$fuzz_seconds")
fi
