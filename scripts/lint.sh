#!/usr/bin/env bash
# Static analysis: clang-tidy (checks in .clang-tidy) and cppcheck over every source file of
# the compile database. Fails on any finding. Run after a build (scripts/test.sh makes one).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
db="$build_dir/compile_commands.json"
[[ -f $db ]] || { echo "lint: no $db; build first (scripts/test.sh --build-only)" >&2; exit 2; }

# Every project source in the database (not the files CMake generates), relative to the top.
mapfile -t sources < <(grep -o '"file": *"[^"]*"' "$db" | sed 's/"file": *"\(.*\)"/\1/' |
                        sed "s|^$PWD/||" | grep -E '^(src|tests|fuzz|tools|bench)/' | sort -u)
((${#sources[@]} > 0)) || { echo "lint: no sources in $db" >&2; exit 2; }

status=0
echo "clang-tidy: ${#sources[@]} files"
if ! printf '%s\0' "${sources[@]}" |
    xargs -0 -P "$(nproc)" -n 4 clang-tidy -p "$build_dir" --quiet 2>/dev/null >"$build_dir/clang-tidy.log"; then
  status=1
fi
if grep -qE '(warning|error):' "$build_dir/clang-tidy.log"; then
  grep -E -A3 '(warning|error):' "$build_dir/clang-tidy.log" >&2
  status=1
fi

echo "cppcheck"
if ! cppcheck --project="$db" --library=googletest --library=posix --std=c++20 \
    --enable=warning,performance,portability --inline-suppr --quiet -j "$(nproc)" \
    --suppressions-list=scripts/cppcheck-suppressions.txt --error-exitcode=1; then
  status=1
fi
((status == 0)) && echo "lint: clean"
exit "$status"
