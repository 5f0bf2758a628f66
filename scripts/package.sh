#!/usr/bin/env bash
# Builds the Debian package build-deb/quon-helper_VERSION_ARCH.deb and checks it: its contents
# and modes, its Depends against the libraries the programs are linked with, lintian (errors
# fail), and an install into a scratch root, where the end-to-end smoke case runs against the
# installed programs, followed by a purge that must leave nothing behind.
# Run as root on Debian 12. --build-only: build the package, check nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

# What packaging and its checks need beyond what scripts/test.sh installs.
packages=(dpkg-dev file lintian)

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
((${#debs[@]} == 1)) && [[ -f ${debs[0]} ]] || fail "cpack made no single package in $pkg_dir"
deb=$(realpath "${debs[0]}")
echo "package: $deb"
$build_only && exit 0

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

echo "== contents"
dpkg-deb --contents "$deb"
sh packaging/check_layout.sh deb "$deb"

echo "== control"
dpkg-deb --info "$deb"
field() { dpkg-deb --field "$deb" "$1"; }
version=$(sed -n 's/^project(quon-helper VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
version+=-$(sed -n 's/^set(QUON_DEB_REVISION \([0-9]*\))$/\1/p' cmake/Packaging.cmake)
[[ $(field Package) == quon-helper ]] || fail "Package is $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version is $(field Version), not $version"
[[ $(field Maintainer) == "Quon maintainers <maintainers@quon.invalid>" ]] ||
  fail "Maintainer is $(field Maintainer)"

# Every library a program needs must come from a package that Depends names.
dpkg-deb -x "$deb" "$scratch/unpacked"
depends=" $(field Depends | sed 's/([^)]*)//g; s/[,|]/ /g') "
for program in "$scratch/unpacked/usr/libexec/quon/quon-helper" \
               "$scratch/unpacked/usr/sbin/quon-keychain"; do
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
    [[ $depends == *" $owner "* ]] ||
      fail "${program##*/} needs $soname from $owner, which Depends does not name"
    echo "${program##*/}: $soname from $owner, in Depends"
  done
done
# The libraries the helper loads on first use, which no NEEDED entry shows.
while read -r soname; do
  # awk reads to the end: an early exit would end ldconfig with SIGPIPE under pipefail.
  library=$(ldconfig -p | awk -v so="$soname" '$1 == so && !found { print $NF; found = 1 }')
  [[ -f $library ]] || fail "$soname, loaded by quon-helper, is not found"
  owner=$(dpkg-query -S "$(realpath "$library")" | sed -n '1s/:.*//p')
  [[ $depends == *" $owner "* ]] ||
    fail "quon-helper loads $soname from $owner, which Depends does not name"
  echo "quon-helper: loads $soname from $owner, in Depends"
done <"$pkg_dir/loaded-libraries.txt"

echo "== lintian"
lintian_status=0
lintian --fail-on error --display-info "$deb" >"$scratch/lintian.log" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$scratch/lintian.log" || true
((lintian_status == 0)) || fail "lintian found errors"

echo "== dependencies"
apt-get install --simulate "$deb" >"$scratch/apt.log" 2>&1 ||
  { cat "$scratch/apt.log"; fail "the package's dependencies cannot be met here"; }
tail -n 2 "$scratch/apt.log"

# dpkg itself installs the package, so its file list and checksums are recorded and a purge
# can be checked; the dependencies are the host's, outside the scratch root's database.
echo "== install into $scratch/root"
root="$scratch/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg_root=(dpkg "--root=$root" --log=/dev/null --force-not-root --force-script-chrootless
           --force-depends)
"${dpkg_root[@]}" -i "$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i"; }
"${dpkg_root[@]}" --verify quon-helper || fail "the installed files differ from the package"

echo "== smoke case against the installed programs"
QUON_HELPER="$root/usr/libexec/quon/quon-helper" \
  QUON_KEYCHAIN_TOOL="$root/usr/sbin/quon-keychain" \
  build/tests/quon_e2e_tests --gtest_filter='Smoke.*' | tee "$scratch/smoke.log"
grep -q '^\[  PASSED  \] [1-9]' "$scratch/smoke.log" || fail "the smoke case ran no test"
! grep -q '^\[  SKIPPED \]' "$scratch/smoke.log" || fail "the smoke case skipped tests"

echo "== purge"
"${dpkg_root[@]}" --purge quon-helper >>"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log"; fail "dpkg --purge"; }
left=$(cd "$root" && find . -mindepth 1 -not -path './var' -not -path './var/lib' \
       -not -path './var/lib/dpkg' -not -path './var/lib/dpkg/*')
[[ -z $left ]] || fail "the purge left: $left"
echo "package.sh: $deb passes its checks"
