#!/bin/sh
# Checks the install layout: every file and folder below the prefix, with its mode and owner,
# and nothing else.
#   check_layout.sh install BUILD_DIR   installs the build into a scratch folder (cmake --install)
#   check_layout.sh deb PACKAGE.deb     reads the package's contents (dpkg-deb --contents)
#   check_layout.sh loader-deb PACKAGE.deb   the same for the service loader's package
# The package also holds the Debian changelog; its files, and as root the installed ones, belong
# to root.
set -eu

expected() {
  cat <<'LIST'
drwxr-xr-x libexec
drwxr-xr-x libexec/quon
-rwxr-xr-x libexec/quon/quon-helper
drwxr-xr-x sbin
-rwxr-xr-x sbin/quon-doctor
-rwxr-xr-x sbin/quon-keychain
drwxr-xr-x share
drwxr-xr-x share/bash-completion
drwxr-xr-x share/bash-completion/completions
-rw-r--r-- share/bash-completion/completions/quon-keychain
drwxr-xr-x share/doc
drwxr-xr-x share/doc/quon-helper
-rw-r--r-- share/doc/quon-helper/copyright
drwxr-xr-x share/man
drwxr-xr-x share/man/man8
-rw-r--r-- share/man/man8/quon-doctor.8.gz
-rw-r--r-- share/man/man8/quon-helper.8.gz
-rw-r--r-- share/man/man8/quon-keychain.8.gz
LIST
  [ "$1" = deb ] && echo "-rw-r--r-- share/doc/quon-helper/changelog.Debian.gz"
  return 0
}

# The service loader's package.
expected_loader() {
  cat <<'LIST'
drwxr-xr-x bin
-rwxr-xr-x bin/launchctl
drwxr-xr-x lib
drwxr-xr-x lib/systemd
drwxr-xr-x lib/systemd/system-generators
-rwxr-xr-x lib/systemd/system-generators/quon-launchd-generator
drwxr-xr-x share
drwxr-xr-x share/doc
drwxr-xr-x share/doc/quon-launchctl
-rw-r--r-- share/doc/quon-launchctl/changelog.Debian.gz
-rw-r--r-- share/doc/quon-launchctl/copyright
drwxr-xr-x share/man
drwxr-xr-x share/man/man8
-rw-r--r-- share/man/man8/launchctl.8.gz
LIST
}

# Reads "MODE OWNER PATH" lines and prints "MODE PATH" with PATH relative to the prefix; a wrong
# owner or a path outside the prefix is printed so that it cannot match the layout.
relative() {
  prefix=$1 owner=$2
  while read -r mode who path; do
    path=${path%/}
    case "$path" in
      . | "$prefix") continue ;;
      "$prefix"/*) path=${path#"$prefix"/} ;;
      *) echo "$mode $path (outside the prefix)"; continue ;;
    esac
    if [ -n "$owner" ] && [ "$who" != "$owner" ]; then
      echo "$mode $path (owner $who)"
    else
      echo "$mode $path"
    fi
  done
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case "${1:-}" in
  install)
    scratch=$work/root
    # The default component is all a plain install puts in place; naming it keeps the build's
    # install_manifest.txt, which lists a real install for its uninstall.
    DESTDIR="$scratch" "${CMAKE:-cmake}" --install "$2" --prefix /opt/quon-layout \
      --component Unspecified >/dev/null
    rm -f "$2/install_manifest_Unspecified.txt"
    owner=""
    [ "$(id -u)" = 0 ] && owner=root/root
    actual=$(cd "$scratch/opt/quon-layout" && find . -mindepth 1 -printf '%M %u/%g %p\n' |
             relative . "$owner" | sort -k2)
    kind=install
    ;;
  deb | loader-deb)
    actual=$(dpkg-deb --contents "$2" | awk '{ print $1, $2, $6 }' |
             relative ./usr root/root | sort -k2)
    kind=$1
    ;;
  *)
    echo "usage: $0 install BUILD_DIR | $0 deb|loader-deb PACKAGE.deb" >&2
    exit 2
    ;;
esac

if [ "$kind" = loader-deb ]; then
  want=$(expected_loader | sort -k2)
else
  want=$(expected "$kind" | sort -k2)
fi
if [ "$actual" != "$want" ]; then
  echo "the $kind layout differs from the expected one (- expected, + found):"
  printf '%s\n' "$want" >"$work/want"
  printf '%s\n' "$actual" | diff -u "$work/want" - | tail -n +3
  exit 1
fi
echo "the $kind layout is as expected"
