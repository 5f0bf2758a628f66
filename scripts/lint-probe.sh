#!/usr/bin/env bash
# Proves that the layer rule of scripts/lint.sh catches system calls by name: a copy of the tree
# as it is (tracked and untracked files, no build folders) gets a command source that calls
# getrlimit, sysconf, lchmod, mkostemp and fchmodat, which no hand-written list held, and the
# rule must fail there with exactly one finding for each call, in the probe. The copy lives in a
# scratch folder; the tree itself is only read.
set -euo pipefail
cd "$(dirname "$0")/.."

calls=(getrlimit sysconf lchmod mkostemp fchmodat)
probe=src/config/layer_probe.cpp

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
git ls-files -z --cached --others --exclude-standard | perl -0 -ne 'chop; print "$_\0" if -e' |
  tar --null -T - -cf - | tar -C "$scratch" -xf -
[[ ! -e $scratch/$probe ]] || { echo "lint-probe: $probe exists in the tree" >&2; exit 1; }

# Each call as the code would write it: plain, "::", in a return, in an initialiser. <memory>
# alone declares some of them, so the compiler would not object either.
cat >"$scratch/$probe" <<'EOF'
#include <memory>

namespace config {

long probeTheSystem(char* name) {
  struct rlimit limit {};
  (void)getrlimit(4, &limit);
  const long pageSize = ::sysconf(30);
  if (lchmod(name, 0644) != 0) return -1;
  const int fd = mkostemp(name, 0);
  return fchmodat(fd, "x", 0600, 0) + pageSize;
}

}  // namespace config
EOF

if "$scratch/scripts/lint.sh" --layers >"$scratch/findings" 2>&1; then
  echo "lint-probe: the layer rule passed a source that calls ${calls[*]}" >&2
  exit 1
fi
status=0
for call in "${calls[@]}"; do
  count=$(grep -cE "^$probe:[0-9]+: $call\(\):" "$scratch/findings") || true
  ((count == 1)) || { echo "lint-probe: $call found $count times, not once" >&2; status=1; }
done
# Nothing but the probe: the same rule passes the tree as it is (scripts/lint.sh checks that).
others=$(grep -E '^[^ ]+:[0-9]+: ' "$scratch/findings" | grep -vc "^$probe:") || true
((others == 0)) || { echo "lint-probe: $others finding(s) outside the probe" >&2; status=1; }
((status == 0)) || { cat "$scratch/findings" >&2; exit 1; }
echo "lint-probe: the layer rule names each of ${calls[*]}"
