#!/usr/bin/env bash
# The booted test bed: a Debian 12 root made once with debootstrap and kept in build/booted/
# while its packages are current, booted with systemd-nspawn (a private network, an overlay over
# the kept root that belongs to this run and lasts across its reboots), the packages of
# build-deb/ installed in it with apt from the local files, and then the service loader's table
# (tests/booted/loader_table.sh), the helper's way out of its caller's cgroup
# (tests/booted/cgroup_table.sh) and the reboot table (tests/booted/reboot_table.sh, one phase a
# boot) run against its real systemd. Where nspawn cannot boot here, the tables are skipped with
# the reason.
# Run as root after scripts/package.sh.
#
#   scripts/booted.sh           the table
#   scripts/booted.sh --bench   the tables, then bench/loader_start.sh and
#                               bench/generator_scale.sh in the same boot
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(debootstrap systemd-container)
source scripts/packages.sh

bench=false
for arg in "$@"; do
  case "$arg" in
    --bench) bench=true ;;
    *) echo "usage: $0 [--bench]" >&2; exit 2 ;;
  esac
done

say() { echo "booted.sh: $*"; }
fail() {
  echo "booted.sh: $*" >&2
  exit 1
}
skip() {
  say "skipped: $*"
  exit 0
}

((EUID == 0)) || skip "not root: debootstrap and systemd-nspawn need root"
install_packages "${packages[@]}"
shopt -s nullglob
debs=(build-deb/quon-helper_*.deb build-deb/quon-launchctl_*.deb)
((${#debs[@]} == 2)) || fail "no packages in build-deb/: run scripts/package.sh first"

bed=$(realpath -m build/booted)
root=$bed/root
mkdir -p "$bed"
started=$SECONDS

# What the root holds beyond debootstrap's minimal set: systemd to boot, what the two packages
# depend on and recommend (apt installs them from local files, without a network), adduser
# for the tests' accounts, and pam_systemd, without which a user's own service manager
# (user@UID.service, whose cgroup tree systemd hands to the user) does not start. Version constraints are the packages' to check at install.
wanted() {
  local deb
  {
    printf '%s\n' systemd systemd-sysv dbus adduser libpam-systemd
    for deb in "${debs[@]}"; do
      dpkg-deb --field "$deb" Depends Recommends | sed 's/^[A-Za-z-]*://' | tr ',|' '\n\n'
    done
  } | sed 's/([^)]*)//g; s/[[:space:]]//g' | grep -v '^quon-' | grep -v '^$' | sort -u
}
include=$(wanted | paste -sd, -)
# The archive this machine's apt uses.
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
         grep -v security | head -n 1)
mirror=${mirror:-http://deb.debian.org/debian}

# Each package of the root and its version, and the version apt here would install now.
root_versions() { chroot "$root" dpkg-query -W -f '${Package} ${Version}\n' | sort; }
current_versions() {
  local names
  names=$(cut -d' ' -f1 "$bed/versions")
  # shellcheck disable=SC2086 # one word a package
  apt-cache show --no-all-versions $names 2>/dev/null |
    awk '/^Package: / { p = $2 } /^Version: / { print p, $2 }' | sort -u
}

# The kept root is reused while it was made with the same packages wanted and apt here would
# install none of them in another version (a point release, a security update).
reusable() {
  [[ -d $root && -f $bed/include && -f $bed/versions ]] &&
    [[ $(cat "$bed/include") == "$include" ]] &&
    diff -q "$bed/versions" <(current_versions) >/dev/null
}

make_root() {
  say "making a Debian 12 root with debootstrap from $mirror (packages: $include)"
  rm -rf "$root" "$root.new" "$bed/versions" "$bed/include"
  debootstrap --variant=minbase --include="$include" bookworm "$root.new" "$mirror" \
    >"$bed/debootstrap.log" 2>&1 || { tail -n 30 "$bed/debootstrap.log" >&2; fail "debootstrap"; }
  # This machine's sources, updates and security included, so the root is as current as apt
  # here; then nothing is left to fetch.
  rm -f "$root.new/etc/apt/sources.list"
  cp /etc/apt/sources.list.d/*.sources "$root.new/etc/apt/sources.list.d/" 2>/dev/null || true
  [[ -f /etc/apt/sources.list ]] && cp /etc/apt/sources.list "$root.new/etc/apt/"
  systemd-nspawn -q -D "$root.new" --register=no --keep-unit --pipe /bin/sh -c \
    'export DEBIAN_FRONTEND=noninteractive; apt-get update -qq && apt-get -y -qq dist-upgrade &&
     apt-get clean' >>"$bed/debootstrap.log" 2>&1 ||
    { tail -n 30 "$bed/debootstrap.log" >&2; fail "the root's upgrade"; }
  # No getty on a console nobody reads; the bed is reached with nsenter.
  ln -sf /dev/null "$root.new/etc/systemd/system/console-getty.service"
  mv "$root.new" "$root"
  root_versions >"$bed/versions"
  printf '%s\n' "$include" >"$bed/include"
}

if reusable; then
  say "reusing the Debian 12 root in $root (its packages are current)"
else
  make_root
fi
made=$SECONDS

# The boot: the kept root under an overlay whose upper folder belongs to this run, mounted in a
# mount namespace of nspawn's own, so that /etc and /Library survive the bed's reboots while
# nothing of the run reaches the kept root; the packages and the test scripts bound read-only.
run=$(mktemp -d)
nspawn_pid=
shutdown_bed() {
  if [[ -n $nspawn_pid ]] && nspawn_runs; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true  # nspawn asks the container's systemd to halt
    for _ in $(seq 100); do nspawn_runs || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  rm -rf "$run"
}
trap shutdown_bed EXIT
mkdir "$run/debs" "$run/upper" "$run/work" "$run/merged"
cp "${debs[@]}" "$run/debs/"
start_nspawn() {
  unshare --mount --propagation private -- /bin/sh -c '
    mount -t overlay overlay -o "lowerdir=$1,upperdir=$2/upper,workdir=$2/work" "$2/merged" &&
    exec systemd-nspawn -q -D "$2/merged" --register=no --keep-unit --private-network \
      --bind-ro="$2/debs:/debs" --bind-ro="$3/tests/booted:/bed" --bind-ro="$3/bench:/bench" \
      --boot' sh "$root" "$run" "$PWD" >>"$run/console.log" 2>&1 </dev/null &
  nspawn_pid=$!
}

# Whether nspawn still runs: one that ended is a zombie until it is waited for.
nspawn_runs() {
  kill -0 "$nspawn_pid" 2>/dev/null && [[ $(ps -o stat= -p "$nspawn_pid") != Z* ]]
}
# The container's PID 1 is the nspawn process's child named systemd (a child of another name
# is nspawn's own, on its way to becoming it); not the one in $1, which a reboot ends.
find_init() {
  init_pid=
  for _ in $(seq 300); do
    nspawn_runs || return 1
    init_pid=$(pgrep -x -P "$nspawn_pid" systemd | grep -vx "${1:-}" | head -n 1 || true)
    [[ -n $init_pid ]] && return 0
    sleep 0.1
  done
  return 1
}
# A command inside the bed, as root, in /, with a plain environment.
inside() {
  nsenter -t "$init_pid" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    /bin/sh -c 'cd / && exec "$@"' sh "$@"
}
# Until the bed's systemd is up; its state in $state.
wait_running() {
  state=
  # systemctl cannot wait for a manager whose socket is not there yet.
  for _ in $(seq 300); do
    [[ -S /proc/$init_pid/root/run/systemd/private ]] && break
    nspawn_runs || break
    sleep 0.1
  done
  state=$(timeout 90 nsenter -t "$init_pid" -a systemctl is-system-running --wait 2>"$run/state.log") ||
    true
}
# Reboots the bed: nspawn ends with 133 when the container's systemd asks for a reboot, and is
# started again here over the same overlay (were it to boot the container again itself, the
# new PID 1 is found all the same).
reboot_bed() {
  local old=$init_pid
  inside systemctl reboot || true
  for _ in $(seq 300); do
    nspawn_runs || break
    pgrep -x -P "$nspawn_pid" systemd | grep -qvx "$old" && break
    sleep 0.1
  done
  if ! nspawn_runs; then
    wait "$nspawn_pid" 2>/dev/null || true
    start_nspawn
  fi
  find_init "$old" || fail "the bed did not come back after a reboot (see $run/console.log)"
  wait_running
  [[ $state == running || $state == degraded ]] ||
    { tail -n 20 "$run/console.log"; fail "after a reboot the bed's systemd is '${state:-not started}'"; }
  say "rebooted ($state)"
}

start_nspawn
state=
if find_init; then
  wait_running
fi
if [[ $state != running && $state != degraded ]]; then
  tail -n 20 "$run/console.log" "$run/state.log"
  if ! nspawn_runs; then
    skip "systemd-nspawn cannot boot here: it ended before the container's systemd ran (see above)"
  fi
  skip "systemd-nspawn cannot boot here: the container's systemd is '${state:-not started}' after 90 s"
fi
[[ $state == running ]] || inside systemctl --failed --no-legend
booted=$SECONDS
say "booted in $((booted - made)) s ($state)"

inside sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  /debs/quon-helper_*.deb /debs/quon-launchctl_*.deb' >"$run/install.log" 2>&1 ||
  { cat "$run/install.log" >&2; fail "apt-get install of the packages inside the bed"; }
[[ $(inside dpkg-query -W -f '${Status}' quon-launchctl) == "install ok installed" ]] ||
  fail "quon-launchctl is not installed inside the bed"
installed=$SECONDS

status=0
inside sh /bed/loader_table.sh || status=$?
cgroup_status=0
inside sh /bed/cgroup_table.sh || cgroup_status=$?
tabled=$SECONDS
say "root $((made - started)) s, boot $((booted - made)) s, install $((installed - booted)) s, tables $((tabled - installed)) s"
((status == 0)) || fail "$status row(s) of the loader's table failed"
((cgroup_status == 0)) || fail "$cgroup_status row(s) of the cgroup table failed"
say "the loader's table and the cgroup table passed"

# The reboot table: one phase a boot, two reboots between them.
inside sh /bed/reboot_table.sh before || status=$?
reboot_bed
inside sh /bed/reboot_table.sh started || status=$((status + $?))
# The generator's message about a bad list: in the kernel log where the container has a
# /dev/kmsg; nspawn gives it none, so the generator wrote it to the container's console, which
# is nspawn's output, kept here.
row="a bad list is skipped at boot with its message in the kernel log, or on the console"
message='quon-launchd-generator: /Library/LaunchDaemons/com.example.badowner.plist: Dubious ownership on file (skipping)'
if inside sh -c '[ -e /dev/kmsg ]'; then
  where="the kernel log"
  seen() { inside dmesg 2>/dev/null | grep -qF "$message"; }
else
  where="the console (the container has no /dev/kmsg)"
  seen() { grep -qF "$message" "$run/console.log"; }
fi
if seen; then
  echo "ok    $row: in $where"
else
  echo "FAIL  $row: not in $where"
  status=$((status + 1))
fi
reboot_bed
inside sh /bed/reboot_table.sh stopped || status=$((status + $?))
rebooted=$SECONDS
say "reboot table $((rebooted - tabled)) s"
((status == 0)) || fail "$status row(s) of the reboot table failed"
say "the reboot table passed"

if $bench; then
  inside sh /bench/loader_start.sh
  inside sh /bench/generator_scale.sh
fi
