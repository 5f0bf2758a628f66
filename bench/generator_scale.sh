#!/bin/sh
# How the boot generator's time grows with the number of lists: 250, 500 and 1,000 lists of
# jobs that run at load, each size timed over several runs into a fresh output folder. Run as
# root inside the booted Debian of scripts/booted.sh (`scripts/booted.sh --bench`), where
# quon-launchctl is installed; each size's lists are bound over /Library/LaunchDaemons in a
# mount namespace of the run's own, so the bed's lists stay as they were. Target: linear, the
# time a list at 1,000 lists at most 1.25 times the time a list at 250.
#
#   sh generator_scale.sh [RUNS]     (default 5)
set -eu

runs=${1:-5}
generator=/usr/lib/systemd/system-generators/quon-launchd-generator
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

now() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
ms() { printf '%d.%03d' $(($1 / 1000000)) $(($1 / 1000 % 1000)); }

lists() {  # N: a folder of N lists
  dir=$scratch/lists-$1
  mkdir -p "$dir"
  i=0
  while [ "$i" -lt "$1" ]; do
    cat >"$dir/com.example.scale$i.plist" <<LIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>Label</key><string>com.example.scale$i</string>
<key>ProgramArguments</key><array><string>/bin/sleep</string><string>86400</string></array>
<key>RunAtLoad</key><true/>
</dict></plist>
LIST
    i=$((i + 1))
  done
  chmod 0644 "$dir"/*.plist
}

# The median nanoseconds of one generator run over N lists.
timed() {
  : >"$scratch/times"
  r=0
  while [ "$r" -lt "$runs" ]; do
    rm -rf "$scratch/out"
    mkdir "$scratch/out"
    unshare --mount --propagation private sh -c '
      mount --bind "$1" /Library/LaunchDaemons
      start=$(date +%s%N)
      "$2" "$3" 2>/dev/null
      echo $(($(date +%s%N) - start))' sh "$scratch/lists-$1" "$generator" "$scratch/out" \
      >>"$scratch/times"
    units=$(find "$scratch/out" -maxdepth 1 -name 'com.example.scale*.service' | wc -l)
    [ "$units" = "$1" ] || { echo "generator_scale: $units units for $1 lists" >&2; exit 1; }
    r=$((r + 1))
  done
  median <"$scratch/times"
}

mkdir -p /Library/LaunchDaemons
echo "boot generator, $runs runs a size (median)"
printf '%8s %12s %14s\n' lists "time (ms)" "a list (ms)"
for n in 250 500 1000; do
  lists "$n"
  t=$(timed "$n")
  eval "t$n=$t"
  printf '%8d %12s %14s\n' "$n" "$(ms "$t")" "$(ms $((t / n)))"
done
# The time a list at 1,000 against at 250, in hundredths: 100 is perfectly linear.
growth=$((t1000 * 250 * 100 / (t250 * 1000)))
verdict=linear
[ "$growth" -le 125 ] || verdict="NOT linear (target at most 1.25)"
printf 'a list at 1,000 lists costs %d.%02d times a list at 250: %s\n' \
  $((growth / 100)) $((growth % 100)) "$verdict"
