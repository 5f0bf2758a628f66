#!/bin/sh
# Lints manual pages: mandoc's checks at warning level, and what groff warns about when man
# formats a page 80 columns wide, as lintian does. Any message fails the page.
set -u
for tool in mandoc man; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed; skipping"; exit 77; }
done
status=0
for page in "$@"; do
  mandoc -T lint -W warning "$page" || status=1
  warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    printf '%s: %s\n' "$page" "$warnings"
    status=1
  fi
done
exit "$status"
