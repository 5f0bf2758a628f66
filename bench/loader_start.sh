#!/bin/sh
# How long `launchctl load -w` of one job takes until its unit is active, against `systemd-run`
# of the same program until its unit is active: the loader's cost over systemd's own start.
# Run as root inside the booted Debian of scripts/booted.sh (`scripts/booted.sh --bench`),
# where quon-launchctl is installed. Each round starts a new job of each kind, alternating, and
# stops it untimed; the figures are medians over the rounds. Target: a ratio of at most 1.2.
# Each timed start follows a quiet spell: the kernel makes the first move of a process into a
# new cgroup after a quiet spell wait for an RCU grace period (tens of milliseconds on a busy
# machine), and one that comes right after it almost nothing, so the second of two starts in a
# row would ride on the first's wait.
#
#   sh loader_start.sh [ROUNDS]     (default 30)
set -eu

rounds=${1:-30}
daemons=/Library/LaunchDaemons
mkdir -p "$daemons"

now() { date +%s%N; }
settle() { sleep 0.3; }
until_active() {
  while ! systemctl is-active -q "$1"; do :; done
}

# The milliseconds, with three decimals, of a duration in nanoseconds.
ms() { printf '%d.%03d' $(($1 / 1000000)) $(($1 / 1000 % 1000)); }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

: >/tmp/bench.loader
: >/tmp/bench.run
i=0
while [ "$i" -lt "$rounds" ]; do
  label=com.example.bench$i
  cat >"$daemons/$label.plist" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>Label</key><string>$label</string>
<key>ProgramArguments</key><array><string>/bin/sleep</string><string>600</string></array>
<key>RunAtLoad</key><true/>
</dict></plist>
EOF
  chmod 0644 "$daemons/$label.plist"

  settle
  start=$(now)
  launchctl load -w "$daemons/$label.plist"
  until_active "$label.service"
  end=$(now)
  echo $((end - start)) >>/tmp/bench.loader

  settle
  start=$(now)
  systemd-run --quiet --unit="bench-run$i" /bin/sleep 600
  until_active "bench-run$i.service"
  end=$(now)
  echo $((end - start)) >>/tmp/bench.run

  launchctl unload -w "$daemons/$label.plist"
  systemctl stop "bench-run$i.service"
  rm -f "$daemons/$label.plist"
  i=$((i + 1))
done

loader=$(median </tmp/bench.loader)
run=$(median </tmp/bench.run)
ratio=$(awk -v a="$loader" -v b="$run" 'BEGIN { printf "%.2f", a / b }')
echo "loader start: launchctl load -w until active $(ms "$loader") ms, systemd-run until active" \
  "$(ms "$run") ms (medians of $rounds): ratio $ratio (target <= 1.2)"
