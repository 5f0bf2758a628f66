# Sourced by the scripts: install_packages PACKAGE... installs the Debian packages that are
# missing (apt-get update first) and leaves those already present alone. It says which packages
# it is about to install, with what they pull in; apt's and dpkg's progress goes to a log that
# is shown only when the install fails.
install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  export DEBIAN_FRONTEND=noninteractive
  if ((${#missing[@]} == 0)); then
    apt-get update -qq || true
    return
  fi
  apt-get update -qq
  local pulled log
  pulled=$(apt-get install --simulate --no-install-recommends "${missing[@]}" 2>/dev/null |
           sed -n 's/^Inst \([^ ]*\) .*/\1/p' | tr '\n' ' ')
  echo "installing ${missing[*]} (with what they need: ${pulled% })"
  log=$(mktemp)
  if ! apt-get install -y -qq --no-install-recommends "${missing[@]}" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}
