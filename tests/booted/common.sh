# What the booted tables share: sourced by each, inside the bed, as root.
# ok ROW / fail ROW WHAT: one line a row; $failures counts the failed ones.
failures=0
ok() { printf 'ok    %s\n' "$1"; }
fail() {
  printf 'FAIL  %s: %s\n' "$1" "$2"
  failures=$((failures + 1))
}

daemons=/Library/LaunchDaemons
overrides=/etc/quon-launchctl/overrides.plist
mkdir -p "$daemons"

# list LABEL ENTRIES...: a list of root's, 0644, for the job LABEL with these entries.
list() {
  label=$1
  shift
  path=$daemons/$label.plist
  {
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>\n'
    printf '<key>Label</key><string>%s</string>\n' "$label"
    printf '%s\n' "$@"
    printf '</dict></plist>\n'
  } >"$path"
  chmod 0644 "$path"
}
sleeper='<key>ProgramArguments</key><array><string>/bin/sleep</string><string>86400</string></array>'

prop() { systemctl show -P "$2" "$1.service"; }
# wait_for SECONDS COMMAND...: until the command succeeds; false when it never did.
wait_for() {
  n=$(($1 * 10))
  shift
  while ! "$@"; do
    n=$((n - 1))
    [ "$n" -gt 0 ] || return 1
    sleep 0.1
  done
}
is_active() { [ "$(prop "$1" ActiveState)" = active ] && [ "$(prop "$1" MainPID)" != 0 ]; }
is_down() { [ "$(prop "$1" ActiveState)" != active ] && [ "$(prop "$1" MainPID)" = 0 ]; }
