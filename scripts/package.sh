#!/usr/bin/env bash
# Builds the Debian package build-deb/quon-helper_VERSION_ARCH.deb and checks it: its contents
# and modes, its Depends against the libraries the programs are linked with, lintian (errors
# fail), and an install with dpkg into a scratch root, in a chroot: the maintainer scripts make
# the group "quon", the parse child's system user and group "_quonparse" and the set-user-id
# override, the end-to-end smoke case runs against the
# installed programs, the set-user-id helper runs for a member of "quon" and is refused to
# anyone else, quon-doctor finds it so and changes nothing, and a purge leaves nothing behind
# but those accounts.
# Run as root on Debian 12. --build-only: build the package, check nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

# What packaging and its checks need beyond what scripts/test.sh installs.
packages=(dpkg-dev file lintian adduser)

source scripts/packages.sh

build_only=false
for arg in "$@"; do
  case "$arg" in
    --build-only) build_only=true ;;
    *) echo "usage: $0 [--build-only]" >&2; exit 2 ;;
  esac
done

fail() {
  echo "package.sh: $*" >&2
  exit 1
}

# The build's packages, and with --build-only nothing else; the smoke case's test programs
# come from the test build in build/.
if $build_only; then
  scripts/test.sh --build-only >/dev/null
else
  scripts/test.sh --build-only
fi
install_packages "${packages[@]}"

pkg_dir=build-deb
rm -f "$pkg_dir"/*.deb
# QUON_PACKAGE: only a package build configures CPack and asks dpkg-query for Depends.
cmake -S . -B "$pkg_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DQUON_SANITIZE=OFF -DQUON_PACKAGE=ON >/dev/null
cmake --build "$pkg_dir"
(cd "$pkg_dir" && cpack -G DEB >/dev/null)
debs=("$pkg_dir"/*.deb)
((${#debs[@]} == 2)) || fail "cpack made ${#debs[@]} packages in $pkg_dir, not quon-helper and quon-launchctl"
deb=$(realpath "$pkg_dir"/quon-helper_*.deb)
loader_deb=$(realpath "$pkg_dir"/quon-launchctl_*.deb)
[[ -f $deb && -f $loader_deb ]] || fail "cpack made ${debs[*]}"
echo "packages: $deb $loader_deb"
$build_only && exit 0

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

echo "== contents"
dpkg-deb --contents "$deb"
sh packaging/check_layout.sh deb "$deb"
dpkg-deb --contents "$loader_deb"
sh packaging/check_layout.sh loader-deb "$loader_deb"

echo "== control"
dpkg-deb --info "$deb"
field() { dpkg-deb --field "$deb" "$1"; }
version=$(sed -n 's/^project(quon-helper VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
version+=-$(sed -n 's/^set(QUON_DEB_REVISION \([0-9]*\))$/\1/p' cmake/Packaging.cmake)
[[ $(field Package) == quon-helper ]] || fail "Package is $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version is $(field Version), not $version"
[[ $(field Maintainer) == "Quon maintainers <maintainers@quon.invalid>" ]] ||
  fail "Maintainer is $(field Maintainer)"
[[ ", $(field Recommends), " == *", quon-launchctl, "* ]] ||
  fail "quon-helper does not recommend quon-launchctl: Recommends is $(field Recommends)"
dpkg-deb --info "$loader_deb"
loader_field() { dpkg-deb --field "$loader_deb" "$1"; }
[[ $(loader_field Package) == quon-launchctl && $(loader_field Version) == "$version" ]] ||
  fail "the loader's package is $(loader_field Package) $(loader_field Version)"
[[ $(field Description | head -n 1) == "privileged helper of the Quon VPN-server front-end" &&
   $(loader_field Description | head -n 1) == "service loader over systemd for the Quon"* ]] ||
  fail "the synopses are \"$(field Description | head -n 1)\" and \"$(loader_field Description | head -n 1)\""
[[ -n $(dpkg-deb --ctrl-tarfile "$loader_deb" | tar -t ./preinst) ]] ||
  fail "quon-launchctl has no preinst"

# Recommends names what the helper starts or talks to that a minimal install may lack.
for package in psmisc dbus; do
  [[ ", $(field Recommends), " == *", $package, "* ]] || fail "Recommends does not name $package"
  echo "Recommends: $package"
done

# Built-Using names the source packages of what the programs hold from static archives.
for dev in libsodium-dev "libstdc++-$(g++ -dumpversion | cut -d. -f1)-dev"; do
  source=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' "$dev")
  [[ ", $(field Built-Using), " == *", $source, "* ]] || fail "Built-Using does not name $source"
  echo "Built-Using: $source, for $dev"
done

# Every library a program needs must come from a package that Depends names.
dpkg-deb -x "$deb" "$scratch/unpacked"
dpkg-deb -x "$loader_deb" "$scratch/unpacked"
depends=" $(field Depends | sed 's/([^)]*)//g; s/[,|]/ /g') "
loader_depends=" $(loader_field Depends | sed 's/([^)]*)//g; s/[,|]/ /g') "
for program in "$scratch/unpacked/usr/libexec/quon/quon-helper" \
               "$scratch/unpacked/usr/sbin/quon-keychain" "$scratch/unpacked/usr/sbin/quon-doctor" \
               "$scratch/unpacked/usr/bin/launchctl" \
               "$scratch/unpacked/usr/lib/systemd/system-generators/quon-launchd-generator"; do
  wanted=$depends
  if [[ $program == */launchctl || $program == */quon-launchd-generator ]]; then
    wanted=$loader_depends
  fi
  for soname in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    # "so => /path (address)", or for the dynamic loader itself "/path/so (address)".
    library=$(ldd "$program" | awk -v so="$soname" '
      found { next }
      $1 == so && $2 == "=>" { print $3; found = 1 }
      $2 ~ /^\(/ { n = split($1, part, "/"); if (part[n] == so) { print $1; found = 1 } }')
    [[ -f $library ]] || fail "$soname, needed by ${program##*/}, is not found"
    # dpkg records a library under /lib or /usr/lib; merged /usr makes both paths work.
    owner=$(dpkg-query -S "$library" 2>/dev/null || dpkg-query -S "$(realpath "$library")" ||
            dpkg-query -S "/usr$library")
    owner=$(head -n 1 <<<"$owner" | cut -d: -f1)
    [[ $wanted == *" $owner "* ]] ||
      fail "${program##*/} needs $soname from $owner, which Depends does not name"
    echo "${program##*/}: $soname from $owner, in Depends"
  done
done
# The package holding a library file; dpkg records some under /lib, which merged /usr makes the
# same file as under /usr/lib.
owner_of() {
  local file
  file=$(realpath "$1")
  { dpkg-query -S "$file" 2>/dev/null || dpkg-query -S "${file#/usr}"; } | sed -n '1s/:.*//p'
}
# The libraries the helper loads on first use, which no NEEDED entry shows.
while read -r soname; do
  # awk reads to the end: an early exit would end ldconfig with SIGPIPE under pipefail.
  library=$(ldconfig -p | awk -v so="$soname" '$1 == so && !found { print $NF; found = 1 }')
  [[ -f $library ]] || fail "$soname, loaded by quon-helper, is not found"
  owner=$(owner_of "$library")
  [[ $depends == *" $owner "* ]] ||
    fail "quon-helper loads $soname from $owner, which Depends does not name"
  echo "quon-helper: loads $soname from $owner, in Depends"
done <"$pkg_dir/loaded-libraries.txt"
while read -r soname; do
  library=$(ldconfig -p | awk -v so="$soname" '$1 == so && !found { print $NF; found = 1 }')
  owner=$(owner_of "$library")
  [[ $loader_depends == *" $owner "* ]] ||
    fail "launchctl loads $soname from $owner, which its Depends does not name"
  echo "launchctl: loads $soname from $owner, in Depends"
done <"$pkg_dir/loader-loaded-libraries.txt"

echo "== lintian"
lintian_status=0
lintian --fail-on error --display-info "$deb" "$loader_deb" >"$scratch/lintian.log" 2>&1 ||
  lintian_status=$?
grep -v '^running with root privileges' "$scratch/lintian.log" || true
((lintian_status == 0)) || fail "lintian found errors"

echo "== dependencies"
apt-get install --simulate "$deb" "$loader_deb" >"$scratch/apt.log" 2>&1 ||
  { cat "$scratch/apt.log"; fail "the package's dependencies cannot be met here"; }
tail -n 2 "$scratch/apt.log"

# The scratch root where dpkg installs the package, maintainer scripts included, inside a chroot:
# its own /etc with three accounts (root, alice of the front-end, mallory), /tmp, an empty dpkg
# database, and this machine's /usr under an overlay whose upper folder takes every change.
# This machine's /usr, /etc and dpkg database stay as they are.
root=$scratch/root
upper=$scratch/usr-upper
helper=/usr/libexec/quon/quon-helper
make_scratch_root() {
  mkdir -p "$root"/{etc,tmp,dev,proc,run,usr,var/log} "$root"/var/lib/dpkg/{info,updates,triggers} \
    "$upper" "$scratch/usr-work"
  chmod 1777 "$root/tmp"
  for link in bin sbin lib lib64; do ln -s "usr/$link" "$root/$link"; done
  touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
  printf '%s\n' 'root:x:0:0:root:/root:/bin/sh' 'alice:x:1000:1000::/nonexistent:/bin/sh' \
    'mallory:x:1001:1001::/nonexistent:/bin/sh' >"$root/etc/passwd"
  printf '%s\n' 'root:*:20000:0:99999:7:::' 'alice:*:20000:0:99999:7:::' \
    'mallory:*:20000:0:99999:7:::' >"$root/etc/shadow"
  printf '%s\n' 'root:x:0:' 'shadow:x:42:' 'alice:x:1000:' 'mallory:x:1001:' >"$root/etc/group"
  printf '%s\n' 'root:*::' 'shadow:*::' 'alice:!::' 'mallory:!::' >"$root/etc/gshadow"
  chgrp 42 "$root/etc/shadow" "$root/etc/gshadow"
  chmod 0640 "$root/etc/shadow" "$root/etc/gshadow"
  printf '%s\n' 'passwd: files' 'group: files' 'shadow: files' 'gshadow: files' \
    >"$root/etc/nsswitch.conf"
  cp /etc/adduser.conf /etc/login.defs "$root/etc/"
}

# in_root [CHROOT-OPTION...] ROOT COMMAND...: chroot in a mount namespace of its own, with the
# overlay at ROOT/usr, this machine's /dev, and the /proc of a pid namespace of its own. The
# maintainer scripts run as on a real system; a set-user-id file keeps its effect (bubblewrap,
# which sets no_new_privs, would take it away).
in_root() {
  unshare --mount --propagation private --pid --fork --mount-proc="$root/proc" -- sh -c '
    mount -t overlay overlay -o "lowerdir=/usr,upperdir=$1/usr-upper,workdir=$1/usr-work" \
      "$1/root/usr" && mount --bind /dev "$1/root/dev" && shift && exec chroot "$@"' \
    sh "$scratch" "$@"
}

# Every path of the scratch root but /usr (the overlay's upper folder is checked on its own),
# the mount points and dpkg's database, with type, mode, owner and content.
listing() {
  (cd "$root" && find . \( -path ./usr -o -path ./proc -o -path ./dev -o -path ./var/lib/dpkg \) \
     -prune -o -printf '%y %m %U:%G %p\n' | sort -k4)
  (cd "$root" && find . -path ./usr -prune -o -path ./var/lib/dpkg -prune -o -type f -print0 |
     sort -z | xargs -0r md5sum)
}

# This machine's accounts and dpkg database, which nothing here may change.
host_state() { md5sum /etc/passwd /etc/group /etc/shadow /etc/gshadow /var/lib/dpkg/status; }
host_before=$(host_state)

echo "== install into a scratch root, with dpkg and its maintainer scripts in a chroot"
make_scratch_root
listing >"$scratch/before"
for file in passwd shadow group gshadow; do cp "$root/etc/$file" "$scratch/$file.before"; done
cp "$deb" "$root/tmp/quon-helper.deb"
# The dependencies are this machine's, which the scratch root's database does not record.
dpkg_in_root=(in_root "$root" dpkg --log=/dev/null --force-depends)
"${dpkg_in_root[@]}" -i /tmp/quon-helper.deb >"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log"; fail "dpkg -i"; }
rm "$root/tmp/quon-helper.deb"
"${dpkg_in_root[@]}" --verify quon-helper || fail "the installed files differ from the package"

echo "== quon-launchctl keeps a loader of the administrator's own, and installs where none is"
cp "$loader_deb" "$root/tmp/quon-launchctl.deb"
mkdir -p "$upper/bin"
printf '#!/bin/sh\n# the administrator'"'"'s own loader\n' >"$upper/bin/launchctl"
own_loader=$(md5sum <"$upper/bin/launchctl")
! "${dpkg_in_root[@]}" -i /tmp/quon-launchctl.deb >"$scratch/own-loader.log" 2>&1 ||
  fail "quon-launchctl was installed over a /usr/bin/launchctl that no package owns"
grep -q '/usr/bin/launchctl is there and no package owns it' "$scratch/own-loader.log" ||
  { cat "$scratch/own-loader.log"; fail "the preinst's refusal does not name /usr/bin/launchctl"; }
[[ $(md5sum <"$upper/bin/launchctl") == "$own_loader" ]] || fail "the own loader was changed"
"${dpkg_in_root[@]}" --purge quon-launchctl >>"$scratch/dpkg.log" 2>&1 || true
rm "$upper/bin/launchctl"
"${dpkg_in_root[@]}" -i /tmp/quon-launchctl.deb >>"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log"; fail "dpkg -i quon-launchctl"; }
"${dpkg_in_root[@]}" -i /tmp/quon-launchctl.deb >>"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log"; fail "quon-launchctl over itself"; }
rm "$root/tmp/quon-launchctl.deb"
"${dpkg_in_root[@]}" --verify quon-launchctl || fail "the loader's files differ from its package"
in_root "$root" /usr/bin/launchctl --version | grep -q '^launchctl (quon-launchctl) ' ||
  fail "the installed launchctl does not run"
echo "an own /usr/bin/launchctl stays and is named; without one, /usr/bin/launchctl is installed"
group=$(in_root "$root" getent group quon) || fail "the postinst made no group quon"
gid=$(cut -d: -f3 <<<"$group")
parser=$(in_root "$root" getent passwd _quonparse) || fail "the postinst made no user _quonparse"
parser_group=$(in_root "$root" getent group _quonparse) ||
  fail "the postinst made no group _quonparse"
IFS=: read -r _ _ parser_uid parser_gid _ parser_home parser_shell <<<"$parser"
[[ $parser_gid == $(cut -d: -f3 <<<"$parser_group") ]] ||
  fail "_quonparse's primary group is $parser_gid, not _quonparse: $parser_group"
((parser_uid > 0 && parser_uid < 1000)) || fail "_quonparse is no system user: $parser"
[[ $parser_home == /nonexistent && $parser_shell == /usr/sbin/nologin ]] ||
  fail "_quonparse has a home or a shell: $parser"
[[ ! -e $root/nonexistent ]] || fail "the postinst made _quonparse's home"
echo "user: $parser; group: $parser_group"
override=$(in_root "$root" dpkg-statoverride --list "$helper") ||
  fail "the postinst set no override for $helper"
[[ $override == "root quon 4754 $helper" ]] || fail "the override is: $override"
[[ $(stat -c '%a %u %g' "$upper${helper#/usr}") == "4754 0 $gid" ]] ||
  fail "$helper is $(stat -c '%a %u %g' "$upper${helper#/usr}"), not 4754 root quon"
echo "group: $group; $helper: $override"

echo "== smoke case against the installed programs"
QUON_HELPER="$upper${helper#/usr}" QUON_KEYCHAIN_TOOL="$upper/sbin/quon-keychain" \
  build/tests/quon_e2e_tests --gtest_filter='Smoke.*' | tee "$scratch/smoke.log"
grep -q '^\[  PASSED  \] [1-9]' "$scratch/smoke.log" || fail "the smoke case ran no test"
! grep -q '^\[  SKIPPED \]' "$scratch/smoke.log" || fail "the smoke case skipped tests"

echo "== the set-user-id helper, started by a member of quon and by someone else"
stage() {  # NAME UID: a user list in /tmp, as the front-end stages it
  printf '<plist version="1.0"><dict><key>%s</key><string>x</string></dict></plist>' "$1" \
    >"$root/tmp/users.plist"
  chown "$2:$2" "$root/tmp/users.plist"
}
# The administrator's grant.
in_root "$root" adduser --quiet alice quon
stage alice 1000
in_root --userspec=alice:alice "$root" "$helper" users || fail "alice's \"users\" ended with $?"
[[ ! -e $root/tmp/users.plist ]] || fail "alice's staged users.plist is still in /tmp"
# Made by a helper started with alice's gid, and still root's.
[[ $(stat -c '%a %u:%g' "$root/etc/ppp" "$root/etc/ppp/users.plist") == $'755 0:0\n600 0:0' ]] ||
  fail "/etc/ppp and its users.plist are $(stat -c '%a %u:%g' "$root"/etc/ppp{,/users.plist})"
grep -q alice "$root/etc/ppp/users.plist" || fail "alice's user list was not installed"
echo "alice (member of quon): users installed her user list as root:0 0600, in /etc/ppp 0755"

echo "== quon-doctor on the installed system"
listing >"$scratch/before-doctor"
status=0
in_root "$root" /usr/sbin/quon-doctor >"$scratch/doctor.log" 2>&1 || status=$?
cat "$scratch/doctor.log"
# 1: the service manager's /bin/launchctl is the administrator's to provide.
((status == 0 || status == 1)) || fail "quon-doctor ended with $status"
grep -qx "ok       helper: $helper: root:quon 4754, set-user-id root for the group quon" \
  "$scratch/doctor.log" || fail "quon-doctor does not find $helper set-user-id for quon"
grep -q '^ok       group quon: .*: alice$' "$scratch/doctor.log" ||
  fail "quon-doctor does not find alice in the group quon"
grep -qx 'ok       loader: /bin/launchctl is quon-launchctl'"'"'s loader' "$scratch/doctor.log" ||
  fail "quon-doctor does not find quon-launchctl's loader at /bin/launchctl"
diff "$scratch/before-doctor" <(listing) || fail "quon-doctor changed the installed system"
stage mallory 1001
status=0
in_root --userspec=mallory:mallory "$root" "$helper" users 2>"$scratch/mallory.log" || status=$?
((status == 126)) && grep -q 'Permission denied' "$scratch/mallory.log" ||
  { cat "$scratch/mallory.log"; fail "mallory's \"users\" ended with $status, not refused"; }
[[ -f $root/tmp/users.plist ]] && grep -q alice "$root/etc/ppp/users.plist" ||
  fail "mallory's start changed the user lists"
rm "$root/tmp/users.plist"
echo "mallory (not a member): the kernel refuses to run the helper"
in_root --userspec=alice:alice "$root" "$helper" del-users || fail "\"del-users\" ended with $?"
[[ ! -e $root/etc/ppp ]] || fail "\"del-users\" left /etc/ppp"

# Remove keeps the override in dpkg's database, for a later install; purge drops it.
echo "== remove, then purge"
"${dpkg_in_root[@]}" --purge quon-launchctl >>"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log"; fail "dpkg --purge quon-launchctl"; }
"${dpkg_in_root[@]}" --remove quon-helper >>"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log"; fail "dpkg --remove"; }
[[ $(in_root "$root" dpkg-statoverride --list "$helper") == "root quon 4754 $helper" ]] ||
  fail "the remove dropped the override"
"${dpkg_in_root[@]}" --purge quon-helper >>"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log"; fail "dpkg --purge"; }
[[ -z $(in_root "$root" dpkg-statoverride --list) ]] || fail "the purge kept the override"
# Under /usr at most the folders that were copied up; elsewhere, only the kept group "quon" and
# user and group "_quonparse" (with the backups and locks of the account files).
left=$(cd "$upper" && find . -mindepth 1 ! -type d)
[[ -z $left ]] || fail "the purge left in /usr: $left"
kept='\./etc/(passwd|shadow|group|gshadow)-?$|\./etc/\.pwd\.lock$|\./run/adduser$'
diff <(grep -Ev "$kept" "$scratch/before") <(listing | grep -Ev "$kept") ||
  fail "the purge left the changes above"
for file in passwd shadow group gshadow; do
  diff <(grep -Ev '^(quon|_quonparse):' "$scratch/$file.before") \
    <(grep -Ev '^(quon|_quonparse):' "$root/etc/$file") ||
    fail "/etc/$file changed beyond the group quon and the user _quonparse"
done
in_root "$root" getent passwd _quonparse >/dev/null || fail "the purge removed the user _quonparse"
[[ $(host_state) == "$host_before" ]] || fail "this machine's accounts or dpkg database changed"
echo "package.sh: $deb passes its checks"
