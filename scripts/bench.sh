#!/usr/bin/env bash
# Benchmarks: what a run of the helper costs against the floor it should stay near. Installs
# the Debian packages it needs, builds the helper and the benchmark programs, measures every
# figure and prints one table of ratios, each against its reference measured side by side in
# the same run. Not part of CI: the last column says whether a target was met and nothing
# fails on a noisy machine.
#
# Run as root on Debian 12. Every run of the helper happens inside a bubblewrap sandbox over
# throw-away scratch folders, the same shape as the end-to-end tests'. Inside one sandbox
# quon-bench-run starts the helper and its reference alternately, paired, so the sandbox's
# own cost is on neither side.
#
#   scripts/bench.sh [--quick] [--only FIGURE]
#     --quick          fewer runs: a rough table in under a minute (about two without)
#     --only FIGURE    one group of figures: cold, keychain, server, enrolment, memory,
#                      removal or install
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 [--quick] [--only FIGURE]" >&2; exit 2; }
quick=false
only=
while (($#)); do
  case "$1" in
    --quick) quick=true ;;
    --only) (($# > 1)) || usage; only=$2; shift ;;
    *) usage ;;
  esac
  shift
done
wanted() { [[ -z $only || $only == "$1" ]]; }
if ((EUID != 0)); then
  echo "$0: run as root (the sandboxes and the helper's identity need it)" >&2
  exit 1
fi

packages=(
  cmake ninja-build g++ pkg-config
  libplist-dev libsystemd-dev libsqlite3-dev libsodium-dev nlohmann-json3-dev
  bubblewrap util-linux coreutils dbus-daemon
)

source scripts/packages.sh

install_packages "${packages[@]}"
build="build-bench"
cmake -S . -B "$build" -G Ninja -DQUON_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" >/dev/null

runs() { if $quick; then echo "$2"; else echo "$1"; fi; }

# --- Scratch roots -------------------------------------------------------------------------

scratch=()
cleanup() { local d; for d in "${scratch[@]}"; do rm -rf "$d"; done; }
trap cleanup EXIT

# A fresh folder on the disk (/var/tmp) or on a tmpfs (/dev/shm).
new_dir() {
  local d
  d=$(mktemp -d "$1/quon-bench.XXXXXX")
  chmod 0755 "$d"
  scratch+=("$d")
  echo "$d"
}

fixtures=tests/fixtures/real

# A scratch root with what the sandbox binds: the helper at /opt/quon/quon-helper beside the
# enrolment stand-in, the benchmark programs in /opt/bench, an /etc with the test accounts.
make_root() {
  local root=$1 d
  for d in Library/LaunchDaemons Library/Preferences/SystemConfiguration \
    "Library/Application Support" Library/Keychains var/db System/Library/CoreServices \
    bin opt/quon opt/bench etc run/dbus tmp; do
    mkdir -p "$root/$d"
  done
  chmod 1777 "$root/tmp"
  printf '%s\n' 'root:x:0:0:root:/root:/bin/sh' 'alice:x:1000:1000:Alice:/nonexistent:/bin/sh' \
    >"$root/etc/passwd"
  printf '%s\n' 'root:x:0:' 'wheel:x:10:root' 'alice:x:1000:' >"$root/etc/group"
  printf '%s\n' 'passwd: files' 'group: files' >"$root/etc/nsswitch.conf"
  [[ -e /etc/ld.so.cache ]] && cp /etc/ld.so.cache "$root/etc/"
  ln -s /usr/bin/dash "$root/bin/sh"
  install -m 0755 /usr/bin/true "$root/bin/launchctl"
  install -m 0755 "$build/quon-helper" "$root/opt/quon/quon-helper"
  install -m 0755 "$build/bench/quon-bench-enrolment-tool" "$root/opt/quon/vpnaddkeyagentuser"
  install -m 0755 "$build/bench/quon-bench-run" "$build/bench/quon-bench-empty" \
    "$build/bench/quon-bench-empty-libs" "$build/bench/quon-bench-prepare" "$root/opt/bench/"
  mkdir -p "$root/opt/bench/fixtures"
  cp "$fixtures/ras/com.apple.RemoteAccessServers.vpnd5-template.plist" \
    "$root/opt/bench/fixtures/ras.plist"
  cp "$fixtures/launchd/com.openssh.sshd.plist" "$root/opt/bench/fixtures/daemon.plist"
  cp "$fixtures/systemversion/10.7.2.plist" \
    "$root/System/Library/CoreServices/SystemVersion.plist"
  cp "$root/opt/bench/fixtures/ras.plist" \
    "$root/Library/Preferences/SystemConfiguration/com.apple.RemoteAccessServers.plist"
  cp "$root/opt/bench/fixtures/daemon.plist" "$root/Library/LaunchDaemons/com.brindlex.ppp.l2tp.plist"
  cp "$root/opt/bench/fixtures/daemon.plist" "$root/Library/LaunchDaemons/com.brindlex.ppp.pptp.plist"
  mkdir -p "$root/etc/ppp"
  install -m 0600 "$root/opt/bench/fixtures/ras.plist" "$root/etc/ppp/users.plist"
  cp tests/support/system-bus.conf "$root/run/dbus/bench.conf"
}

# sandbox ROOT TMP COMMAND...: COMMAND inside the sandbox over ROOT, with TMP at /tmp.
sandbox() {
  local root=$1 tmp=$2
  shift 2
  bwrap --unshare-net --unshare-pid --die-with-parent \
    --ro-bind /usr /usr --symlink usr/lib /lib --symlink usr/lib64 /lib64 --symlink usr/sbin /sbin \
    --bind "$root/bin" /bin --bind "$root/etc" /etc --bind "$root/Library" /Library \
    --bind "$root/var" /var --bind "$root/System" /System --bind "$root/run" /run \
    --bind "$tmp" /tmp --bind "$root/opt" /opt \
    --ro-bind /usr/bin/true /usr/sbin/sysctl --ro-bind /usr/bin/true /usr/bin/killall \
    --proc /proc --dev /dev --chdir / --clearenv --setenv PATH /usr/sbin:/usr/bin:/sbin:/bin \
    -- "$@"
}

H=/opt/quon/quon-helper
B=/opt/bench
RUN=("$B/quon-bench-run" --uid 1000:0)

# field NAME LINE: the value of NAME=... in a line of quon-bench-run.
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }

rows=()
# row WHAT MEASURED REFERENCE RESULT TARGET MET
row() { rows+=("$1|$2|$3|$4|$5|$6"); }
met() { if awk "BEGIN { exit !($1) }"; then echo yes; else echo NO; fi; }
failures() {
  local a b
  a=$(field a_fail "$1") b=$(field b_fail "$1")
  if [[ $a != 0 || $b != 0 ]]; then echo " (failed runs: $a helper, $b reference)"; fi
}
# ratio_row WHAT MEASURED REFERENCE LINE TARGET: a row for the time ratio of LINE.
ratio_row() {
  local r
  r=$(field ratio "$4")
  row "$1" "$2" "$3" "$(calc "$r")x" "<= $5x" "$(met "$r <= $5")$(failures "$4")"
}
ms() { calc "$(field "$1" "$2")" "${3:-2}"; }

rss_rows=()
empty_rss=
# note_rss COMMAND LINE: the peak memory of the helper's side of LINE; "reference=empty" at the
# end of LINE says that its other side is the do-nothing program, measured alongside.
note_rss() {
  local reference=
  if [[ $2 == *reference=empty* ]]; then
    reference=$(field b_rss_kib "$2")
    if [[ -z $empty_rss ]] || ((reference < empty_rss)); then empty_rss=$reference; fi
  fi
  rss_rows+=("$1|$(field a_rss_kib "$2")|$reference")
}
fs_of() { df --output=fstype "$1" | tail -1; }

disk=$(new_dir /var/tmp)
make_root "$disk"
shm=$(new_dir /dev/shm)
make_root "$shm"
in_disk() { sandbox "$disk" "$disk/tmp" "${RUN[@]}" "$@"; }
EMPTY=$B/quon-bench-empty

figure_cold() {
  local n out
  n=$(runs 2001 301)
  out="$(in_disk --runs "$n" --warmup 50 --a $H unknown-word -- --b $EMPTY --) reference=empty"
  note_rss unknown-word "$out"
  ratio_row "cold start, unknown word" "helper $(ms a_ms "$out") ms" \
    "do-nothing program $(ms b_ms "$out") ms" "$out" 1.3
  out="$(in_disk --runs "$n" --warmup 50 --a $H hide -- --b $EMPTY --) reference=empty"
  note_rss hide "$out"
  ratio_row "cold start, \"hide\"" "helper $(ms a_ms "$out") ms" \
    "do-nothing program $(ms b_ms "$out") ms" "$out" 1.3
  out=$(in_disk --runs "$n" --warmup 50 --a $H unknown-word -- --b $B/quon-bench-empty-libs --)
  row "cold start, unknown word" "helper $(ms a_ms "$out") ms" \
    "do-nothing program linked with the helper's four libraries $(ms b_ms "$out") ms" \
    "$(calc "$(field ratio "$out")")x" "-" "-$(failures "$out")"
}

figure_keychain() {
  local others n out prepare=$build/bench/quon-bench-prepare
  others=$(if $quick; then echo 20000; else echo 100000; fi)
  echo "  building a store of $others items" >&2
  mkdir -p "$disk/Library/Keychains.big"
  "$prepare" keychain "$disk/Library/Keychains/System.keychain" "$disk/var/db/SystemKey" 0 $H
  "$prepare" keychain "$disk/Library/Keychains.big/System.keychain" "$disk/var/db/SystemKey" \
    "$others" $H
  echo small >"$disk/Library/Keychains/.bench-name"
  echo big >"$disk/Library/Keychains.big/.bench-name"
  "$prepare" keychain "$shm/Library/Keychains/System.keychain" "$shm/var/db/SystemKey" 0 $H
  sync
  n=$(runs 101 21)
  out=$(in_disk --runs "$n" --warmup 3 \
    --prep-a $B/quon-bench-prepare swap /Library/Keychains big -- \
    --prep-b $B/quon-bench-prepare swap /Library/Keychains small -- \
    --a $H keychain "bench secret" -- --b $H keychain "bench secret" --)
  note_rss "\"keychain\", $others items" "$out"
  ratio_row "\"keychain\", $others other items" "$(ms a_ms "$out") ms" \
    "the same with 1 item $(ms b_ms "$out") ms" "$out" 1.3
  out=$(in_disk --runs "$n" --warmup 3 \
    --prep-a $B/quon-bench-prepare swap /Library/Keychains small -- \
    --a $H keychain "bench secret" -- --b $H unknown-word --)
  ratio_row "\"keychain\", 1 item, fsync included" "$(ms a_ms "$out") ms" \
    "helper cold start $(ms b_ms "$out") ms" "$out" 2
  # The same with the store on a tmpfs, where an fsync returns at once: what is left is the
  # helper's own work.
  out=$(sandbox "$shm" "$shm/tmp" "${RUN[@]}" --runs "$n" --warmup 3 \
    --a $H keychain "bench secret" -- --b $H unknown-word --)
  row "\"keychain\", 1 item, store on $(fs_of "$shm")" "$(ms a_ms "$out") ms" \
    "helper cold start $(ms b_ms "$out") ms" "$(calc "$(field ratio "$out")")x" "-" \
    "-$(failures "$out")"
}

# removal ROOT RUNS WARMUP: del-users against rm -rf of 100,000 files in 1,000 folders.
removal() {
  sandbox "$1" "$1/tmp" "${RUN[@]}" --runs "$2" --warmup "$3" \
    --prep $B/quon-bench-prepare tree /etc/ppp 1000 100 ";;" /usr/bin/sync -f /etc -- \
    --check-a /usr/bin/test ! -e /etc/ppp -- \
    --a $H del-users -- --b /usr/bin/rm -rf /etc/ppp --
}
figure_removal() {
  local out
  out=$(removal "$shm" "$(runs 11 3)" 1)
  note_rss "del-users" "$out"
  ratio_row "\"del-users\", 100,000 files in 1,000 folders, $(fs_of "$shm")" \
    "$(ms a_ms "$out" 1) ms" "rm -rf $(ms b_ms "$out" 1) ms" "$out" 1.1
  out=$(removal "$disk" "$(runs 5 1)" 1)
  ratio_row "\"del-users\", 100,000 files in 1,000 folders, $(fs_of "$disk")" \
    "$(ms a_ms "$out" 0) ms" "rm -rf $(ms b_ms "$out" 0) ms" "$out" 1.1
}

figure_install() {
  local staged n out what
  staged=$(new_dir /dev/shm)
  chmod 1777 "$staged"
  n=$(runs 11 3)
  what="\"users\", 100 MB, $(fs_of "$staged") to $(fs_of "$disk")"
  # Each run starts with nothing of the last one still to be written out.
  local prep=(--prep /usr/bin/sync -f /etc ";;" "$B/quon-bench-prepare" file /tmp/users.plist
    104857600 1000 --)
  local check=(--check-a /usr/bin/test -s /etc/ppp/users.plist -a ! -e /tmp/users.plist --)
  local install=(/usr/bin/cp /tmp/users.plist /etc/ppp/users.plist.new)
  local replace=(/usr/bin/mv -f /etc/ppp/users.plist.new /etc/ppp/users.plist)
  out=$(sandbox "$disk" "$staged" "${RUN[@]}" --runs "$n" --warmup 1 "${prep[@]}" "${check[@]}" \
    --a $H users -- --b "${install[@]}" ";;" "${replace[@]}" --)
  note_rss "users (100 MB)" "$out"
  row "$what" "$(ms a_ms "$out" 1) ms" "cp + mv, not durable $(ms b_ms "$out" 1) ms" \
    "$(calc "$(field ratio "$out")")x" "-" "-$(failures "$out")"
  # The helper's install is durable (the file and its folder are synced before it ends);
  # the fair reference is too.
  out=$(sandbox "$disk" "$staged" "${RUN[@]}" --runs "$n" --warmup 1 "${prep[@]}" "${check[@]}" \
    --a $H users -- --b "${install[@]}" ";;" /usr/bin/sync /etc/ppp/users.plist.new ";;" \
    "${replace[@]}" ";;" /usr/bin/sync /etc/ppp --)
  ratio_row "$what" "$(ms a_ms "$out" 1) ms" \
    "cp + sync (fsync) + mv + sync of the folder $(ms b_ms "$out" 1) ms" "$out" 1.1
}

figure_enrolment() {
  local n out big small gib=1073741824 mib64=67108864 throughput
  n=$(runs 7 3)
  out=$(in_disk --runs "$n" --warmup 1 --a $H directory admin "admin password" /bench/$gib -- \
    --b /opt/quon/vpnaddkeyagentuser /bench/$gib "|" /usr/bin/cat --)
  note_rss "directory (1 GiB)" "$out"
  big=$(field a_rss_kib "$out")
  throughput=$(calc "1 / $(field ratio "$out")")
  row "\"directory\", 1 GiB without prompts" "$(calc "1024000 / $(field a_ms "$out")" 0) MiB/s" \
    "stand-in piped to cat > /dev/null $(calc "1024000 / $(field b_ms "$out")" 0) MiB/s" \
    "${throughput}x" ">= 0.5x" "$(met "$throughput >= 0.5")$(failures "$out")"
  out=$(in_disk --runs "$n" --warmup 1 --a $H directory admin "admin password" /bench/$mib64 -- \
    --b $EMPTY --)
  small=$(field a_rss_kib "$out")
  # Flat: 16 times the stream, the same memory but for the noise of the pages the kernel maps
  # around each fault (64 KiB at a time); holding even 1% of the stream would be 10 MiB.
  row "\"directory\", peak memory" "$big KiB with 1 GiB" "$small KiB with 64 MiB" \
    "$(printf '%+d' $((big - small))) KiB" "flat (<= +256 KiB)" "$(met "$big - $small <= 256")"
}

figure_server() {
  local out over
  out="$(in_disk --runs "$(runs 7 3)" --warmup 1 --prep /usr/bin/sync -f /Library -- \
    --a $H startServer -- --b $EMPTY --) reference=empty"
  note_rss startServer "$out"
  over=$(calc "$(field a_ms "$out") - 2000")
  row "\"startServer\", both services" "$(ms a_ms "$out" 1) ms" "2 s of pauses" "+$over ms" \
    "<= +10 ms" "$(met "$over <= 10")$(failures "$out")"
}

# The commands no other figure runs, each a few times with what it works on put back first.
figure_memory() {
  local mem support stage_daemons full_install commands script c words prep line name
  mem=$(new_dir /var/tmp)
  make_root "$mem"
  "$build/bench/quon-bench-prepare" keychain "$mem/Library/Keychains/System.keychain" \
    "$mem/var/db/SystemKey" 0 $H
  support="/Library/Application Support/Quon"
  stage_daemons="cp $B/fixtures/daemon.plist /tmp/com.brindlex.ppp.l2tp.plist;
    cp $B/fixtures/daemon.plist /tmp/com.brindlex.ppp.pptp.plist;
    rm -f /Library/LaunchDaemons/com.brindlex.ppp.*"
  full_install="mkdir -p /etc/ppp '$support'; cp $B/fixtures/ras.plist /etc/ppp/users.plist;
    echo secrets >/etc/ppp/chap-secrets; echo 1.0 >'$support/lastVersion.txt';
    cp $B/fixtures/ras.plist /Library/Preferences/SystemConfiguration/com.apple.RemoteAccessServers.plist;
    cp $B/fixtures/daemon.plist /Library/LaunchDaemons/com.brindlex.ppp.l2tp.plist;
    cp $B/fixtures/daemon.plist /Library/LaunchDaemons/com.brindlex.ppp.pptp.plist;
    $B/quon-bench-prepare item /Library/Keychains/System.keychain /var/db/SystemKey
      com.apple.net.racoon com.apple.ppp.l2tp com.apple.net.racoon"
  commands=(
    "createSupportFolder|rm -rf '$support'"
    "fileChecks 2.0|:"
    "startServer|:"
    "stopServer|:"
    "stopServerOld|mkdir -p /Library/StartupItems/Quon/Resources"
    "del-oldstartup|mkdir -p /Library/StartupItems/Quon/Resources"
    "users|echo users >/tmp/users.plist; echo secrets >/tmp/chap-secrets"
    "show|chmod 0600 /etc/ppp/users.plist"
    "hide|chmod 0644 /etc/ppp/users.plist"
    "remote-access|cp $B/fixtures/ras.plist /tmp/com.apple.RemoteAccessServers.plist"
    "copystartup|$stage_daemons"
    "del-users|mkdir -p /etc/ppp/a/b; echo x >/etc/ppp/a/b/c"
    "keychain secret|:"
    "directory admin password /bench/1048576|:"
    "delvpnkey|$B/quon-bench-prepare item /Library/Keychains/System.keychain /var/db/SystemKey com.apple.ras account label"
    "uninstall|$full_install"
  )
  # "show" sends its signal on a private system bus inside the sandbox.
  script='dbus-daemon --config-file=/run/dbus/bench.conf --fork --nopidfile; sleep 0.3'
  for c in "${commands[@]}"; do
    words=${c%%|*}
    prep=${c#*|}
    script+="; printf '%s ' '$words'; ${RUN[*]} --runs $(runs 3 1) --warmup 1"
    script+=" --prep /bin/sh -c \"$prep\" -- --a $H $words -- --b $EMPTY --"
  done
  while read -r line; do
    name=${line%% runs=*}
    note_rss "${name% }" "$line reference=empty"
  done < <(sandbox "$mem" "$mem/tmp" /bin/sh -c "$script")
}

# Each figure starts on a settled disk: what was written before is on the disk, and a sync
# takes its usual time again (after much writing, a virtual disk can take seconds to get
# there). The figures that write much come last.
settle_disk() {
  local i quick_syncs=0 ms
  sync
  for ((i = 0; i < 600 && quick_syncs < 5; ++i)); do
    ms=$("$build/bench/quon-bench-prepare" fsync-probe "$disk/fsync-probe")
    if awk "BEGIN { exit !($ms < 1) }"; then ((++quick_syncs)); else quick_syncs=0; sleep 0.1; fi
  done
}
for figure in cold keychain server enrolment memory removal install; do
  wanted $figure || continue
  echo "measuring: $figure" >&2
  settle_disk
  "figure_$figure"
done

# Each command against the do-nothing program run beside it, or the smallest figure of that
# program where the command's reference was another.
if ((${#rss_rows[@]})) && [[ -n $empty_rss ]]; then
  peak=-1 peak_cmd='' details=''
  for r in "${rss_rows[@]}"; do
    IFS='|' read -r name kib reference <<<"$r"
    above=$((kib - ${reference:-$empty_rss}))
    details+="$name +$above, "
    if ((above > peak)); then peak=$above peak_cmd=$name; fi
  done
  row "peak resident memory, $(if [[ -z $only ]]; then echo every command; else echo the commands run; fi)" \
    "+$peak KiB ($peak_cmd)" \
    "do-nothing program $empty_rss KiB" "+$(calc "$peak / 1024") MiB" "<= +4 MiB" \
    "$(met "$peak <= 4096")"
fi

# --- The table -----------------------------------------------------------------------------
echo
echo "| figure | measured | reference | ratio | target | met? |"
echo "|---|---|---|---|---|---|"
for r in "${rows[@]}"; do echo "| ${r//|/ | } |"; done
echo
if [[ -n ${details:-} ]]; then
  echo "Peak resident memory above the do-nothing program, KiB: ${details%, }."
  echo
fi
virt=$(lscpu | sed -n 's/^Hypervisor vendor: *//p')
echo "Machine: $(nproc) CPUs, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)${virt:+ ($virt guest)}," \
  "Linux $(uname -r); scratch roots on $(fs_of "$disk") ($(df --output=source "$disk" | tail -1))" \
  "and on $(fs_of "$shm"). Times are medians over paired runs inside one sandbox, ratios" \
  "medians of the paired ratios. The helper runs as the front-end starts it (real uid 1000," \
  "effective uid 0), and so do the references."
