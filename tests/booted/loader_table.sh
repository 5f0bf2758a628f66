#!/bin/sh
# The service loader against a real systemd: run as root inside the booted Debian of
# scripts/booted.sh, with quon-helper and quon-launchctl installed. One line a row, "ok" or
# "FAIL" and what was seen; the exit status is the number of failed rows (0: all passed).
set -u

. "$(dirname "$0")/common.sh"
uid_of() { sed -n 's/^Uid:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status"; }
# launchctl ARGS...: its exit status in $status, its standard error in $err.
launchctl_run() {
  err=$(/bin/launchctl "$@" 2>&1 >/dev/null)
  status=$?
}

row="load -w of a long sleep makes its unit active, as its UserName"
list com.example.sleep "$sleeper" '<key>UserName</key><string>nobody</string>' \
  '<key>RunAtLoad</key><true/>'
launchctl_run load -w "$daemons/com.example.sleep.plist"
if [ "$status" != 0 ] || [ -n "$err" ]; then
  fail "$row" "launchctl ended with $status: $err"
elif ! wait_for 10 is_active com.example.sleep; then
  fail "$row" "the unit is $(prop com.example.sleep ActiveState)"
elif [ "$(uid_of "$(prop com.example.sleep MainPID)")" != "$(id -u nobody)" ]; then
  fail "$row" "the job runs as uid $(uid_of "$(prop com.example.sleep MainPID)")"
elif ! grep -A3 '<key>com.example.sleep</key>' "$overrides" | grep -q '<false/>'; then
  fail "$row" "the override store does not record it as enabled: $(cat "$overrides")"
else
  ok "$row"
fi

row="list shows the loaded job with its pid"
pid=$(prop com.example.sleep MainPID)
if /bin/launchctl list | grep -qx "$pid	0	com.example.sleep"; then
  ok "$row"
else
  fail "$row" "$(/bin/launchctl list 2>&1)"
fi

row="unload -w stops it and records it as disabled"
launchctl_run unload -w "$daemons/com.example.sleep.plist"
if [ "$status" != 0 ] || [ -n "$err" ]; then
  fail "$row" "launchctl ended with $status: $err"
elif ! wait_for 10 is_down com.example.sleep || [ -d "/proc/$pid" ]; then
  fail "$row" "the unit is $(prop com.example.sleep ActiveState), pid $pid still there"
elif [ -e /run/systemd/system/com.example.sleep.service ]; then
  fail "$row" "its unit file is still there"
elif ! grep -A3 '<key>com.example.sleep</key>' "$overrides" | grep -q '<true/>'; then
  fail "$row" "the override store does not record it as disabled: $(cat "$overrides")"
else
  ok "$row"
fi

row="a disabled job is not loaded again without -w"
launchctl_run load "$daemons/com.example.sleep.plist"
if [ "$status" = 0 ] || [ "$err" != "launchctl: nothing found to load" ]; then
  fail "$row" "launchctl ended with $status: $err"
else
  ok "$row"
fi

# killed LABEL: kills the job's process; its old pid in $killed.
killed() {
  killed=$(prop "$1" MainPID)
  kill -KILL "$killed"
}
came_back() { is_active "$1" && [ "$(prop "$1" MainPID)" != "$killed" ]; }

row="KeepAlive brings a killed job back"
list com.example.kept "$sleeper" '<key>KeepAlive</key><true/>' \
  '<key>ThrottleInterval</key><integer>1</integer>'
launchctl_run load -w "$daemons/com.example.kept.plist"
if [ "$status" != 0 ] || ! wait_for 10 is_active com.example.kept; then
  fail "$row" "not started: launchctl ended with $status: $err"
else
  killed com.example.kept
  if wait_for 15 came_back com.example.kept; then
    ok "$row"
  else
    fail "$row" "after the kill the unit is $(prop com.example.kept ActiveState)"
  fi
fi
/bin/launchctl unload -w "$daemons/com.example.kept.plist" 2>/dev/null

row="a job without KeepAlive stays down once killed"
list com.example.once "$sleeper" '<key>RunAtLoad</key><true/>' \
  '<key>ThrottleInterval</key><integer>1</integer>'
launchctl_run load -w "$daemons/com.example.once.plist"
if [ "$status" != 0 ] || ! wait_for 10 is_active com.example.once; then
  fail "$row" "not started: launchctl ended with $status: $err"
else
  killed com.example.once
  # Three times the throttle: a restart would have come by then.
  sleep 3
  if is_down com.example.once; then
    ok "$row"
  else
    fail "$row" "after the kill the unit is $(prop com.example.once ActiveState)"
  fi
fi
/bin/launchctl unload -w "$daemons/com.example.once.plist" 2>/dev/null

# refused ROW LIST MESSAGE: load -w of LIST fails, says MESSAGE, and leaves no unit file.
refused() {
  launchctl_run load -w "$2"
  label=$(basename "$2" .plist)
  if [ "$status" = 0 ]; then
    fail "$1" "launchctl ended with 0: $err"
  elif ! printf '%s\n' "$err" | grep -qF "$3"; then
    fail "$1" "it said: $err"
  elif [ -e "/run/systemd/system/$label.service" ]; then
    fail "$1" "a unit file was written"
  else
    ok "$1"
  fi
}

list com.example.dubious "$sleeper" '<key>RunAtLoad</key><true/>'
chown nobody "$daemons/com.example.dubious.plist"
refused "a list of another user's is refused" "$daemons/com.example.dubious.plist" \
  "$daemons/com.example.dubious.plist: Dubious ownership on file (skipping)"
list com.example.writable "$sleeper" '<key>RunAtLoad</key><true/>'
chmod 0664 "$daemons/com.example.writable.plist"
refused "a list group may write is refused" "$daemons/com.example.writable.plist" \
  "Dubious ownership on file (skipping)"
list com.example.wrong "$sleeper" '<key>RunAtLoad</key><string>yes</string>'
refused "a value of the wrong type refuses the list, naming the key" \
  "$daemons/com.example.wrong.plist" 'the value of "RunAtLoad" is not a boolean (skipping)'

row="the label of a system unit is refused, and the unit is left as it was"
before=$(prop dbus FragmentPath)
list dbus "$sleeper" '<key>RunAtLoad</key><true/>'
launchctl_run load -w "$daemons/dbus.plist"
if [ "$status" = 0 ] || ! printf '%s\n' "$err" | grep -qF "the unit dbus.service is not the loader's"; then
  fail "$row" "launchctl ended with $status: $err"
elif [ "$(prop dbus FragmentPath)" != "$before" ] || [ -e /run/systemd/system/dbus.service ]; then
  fail "$row" "dbus.service now comes from $(prop dbus FragmentPath)"
else
  ok "$row"
fi

row="an unknown key is named on standard error and the job still loads"
list com.example.unknown "$sleeper" '<key>RunAtLoad</key><true/>' \
  '<key>MachServices</key><dict/>'
launchctl_run load -w "$daemons/com.example.unknown.plist"
if [ "$status" != 0 ] || ! printf '%s\n' "$err" | grep -qF 'ignoring the key "MachServices"'; then
  fail "$row" "launchctl ended with $status: $err"
elif ! wait_for 10 is_active com.example.unknown; then
  fail "$row" "the unit is $(prop com.example.unknown ActiveState)"
else
  ok "$row"
fi
/bin/launchctl unload -w "$daemons/com.example.unknown.plist" 2>/dev/null
rm -f "$daemons"/*.plist

# The front-end's session: alice, a member of quon, stages the two lists and the
# configuration in /tmp and runs the set-user-id helper, which starts launchctl.
row="as a member of quon: copystartup, remote-access, startServer starts both jobs"
adduser --quiet --disabled-password --gecos '' alice >/dev/null
adduser --quiet alice quon
as_alice() { setpriv --reuid=alice --regid=alice --init-groups -- "$@"; }
stand_in() {  # FILE LABEL: a long-running stand-in for a service, as alice stages it
  as_alice sh -c 'cat >"$1"' sh "$1" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>Label</key><string>$2</string>
$sleeper
<key>KeepAlive</key><true/>
<key>Disabled</key><true/>
</dict></plist>
EOF
}
stand_in /tmp/com.brindlex.ppp.l2tp.plist com.brindlex.ppp.l2tp
stand_in /tmp/com.brindlex.ppp.pptp.plist com.brindlex.ppp.pptp
as_alice sh -c 'cat >/tmp/com.apple.RemoteAccessServers.plist' <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>ActiveServers</key><array>
<string>com.apple.ppp.l2tp</string><string>com.apple.ppp.pptp</string>
</array></dict></plist>
EOF
helper=/usr/libexec/quon/quon-helper
both_active() { is_active com.brindlex.ppp.l2tp && is_active com.brindlex.ppp.pptp; }
both_down() { is_down com.brindlex.ppp.l2tp && is_down com.brindlex.ppp.pptp; }
statuses=""
for word in copystartup remote-access startServer; do
  as_alice "$helper" "$word" >/dev/null 2>&1
  statuses="$statuses $word:$?"
done
if [ "$statuses" != " copystartup:0 remote-access:0 startServer:0" ]; then
  fail "$row" "the helper ended with$statuses"
elif ! wait_for 20 both_active; then
  fail "$row" "l2tp is $(prop com.brindlex.ppp.l2tp ActiveState), pptp $(prop com.brindlex.ppp.pptp ActiveState)"
else
  ok "$row"
fi

row="as a member of quon: stopServer stops both jobs"
as_alice "$helper" stopServer >/dev/null 2>&1
status=$?
if [ "$status" != 0 ]; then
  fail "$row" "the helper ended with $status"
elif ! wait_for 20 both_down; then
  fail "$row" "l2tp is $(prop com.brindlex.ppp.l2tp ActiveState), pptp $(prop com.brindlex.ppp.pptp ActiveState)"
else
  ok "$row"
fi

exit "$failures"
