# Sourced by the scripts: install_packages PACKAGE... installs the Debian packages that are
# missing (apt-get update first) and leaves those already present alone.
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
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
