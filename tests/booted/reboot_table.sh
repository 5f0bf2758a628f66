#!/bin/sh
# The service loader across reboots and the keys that start a job, inside the booted Debian of
# scripts/booted.sh, after loader_table.sh (which leaves alice, a member of quon, and the two
# services' lists in /Library/LaunchDaemons). scripts/booted.sh runs it once a boot:
#
#   reboot_table.sh before   the jobs are set up, then the bed is rebooted
#   reboot_table.sh started  what the generator brought back, then stopServer and a reboot
#   reboot_table.sh stopped  what stays off
#
# One line a row, "ok" or "FAIL"; the exit status is the number of failed rows.
set -u

. "$(dirname "$0")/common.sh"
phase=${1:?usage: reboot_table.sh before|started|stopped}

helper=/usr/libexec/quon/quon-helper
as_alice() { setpriv --reuid=alice --regid=alice --init-groups -- "$@"; }
servers_active() { is_active com.brindlex.ppp.l2tp && is_active com.brindlex.ppp.pptp; }
servers_down() { is_down com.brindlex.ppp.l2tp && is_down com.brindlex.ppp.pptp; }
states() {
  for label in "$@"; do printf '%s ' "$label:$(prop "$label" ActiveState)"; done
}
# row NAME COMMAND...: ok when the command succeeds within 20 s, else what the jobs' states are.
row() {
  name=$1
  shift
  if wait_for 20 "$@"; then ok "$name"; else fail "$name" "$(states $watched)"; fi
}
not() { ! "$@"; }
lines_in() { [ -f "$1" ] && wc -l <"$1" || echo 0; }

# The jobs of the keys that start a job: a socket on the loopback, a timer and a watched path.
# Each runs a short shell that appends to a log, but the socket's, which is a long sleep.
appender() {  # LOG: ProgramArguments that append a line to LOG
  printf '<key>ProgramArguments</key><array><string>/bin/sh</string><string>-c</string><string>echo run >>%s</string></array>' "$1"
}
port=7781
socket_job='<key>Sockets</key><dict><key>Listeners</key><dict>
<key>SockServiceName</key><integer>'$port'</integer><key>SockNodeName</key><string>localhost</string>
<key>SockFamily</key><string>IPv4</string></dict></dict>'
connect() { bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null; }

case "$phase" in
before)
  watched="com.example.kepton com.example.keptoff com.example.forced"
  list com.example.kepton "$sleeper" '<key>RunAtLoad</key><true/>'
  list com.example.keptoff "$sleeper" '<key>RunAtLoad</key><true/>'
  list com.example.forced "$sleeper" '<key>RunAtLoad</key><true/>' '<key>Disabled</key><true/>'
  /bin/launchctl load -w "$daemons/com.example.kepton.plist"
  /bin/launchctl load -w "$daemons/com.example.keptoff.plist"
  /bin/launchctl unload -w "$daemons/com.example.keptoff.plist"
  /bin/launchctl load -F "$daemons/com.example.forced.plist"
  both() { is_active com.example.kepton && is_active com.example.forced && is_down com.example.keptoff; }
  row "before the reboot: -w loaded and -F loaded run, -w unloaded does not" both

  watched="com.brindlex.ppp.l2tp com.brindlex.ppp.pptp"
  as_alice "$helper" startServer >/dev/null 2>&1
  row "startServer starts both jobs" servers_active

  # Good lists around bad ones, never loaded by hand: the generator alone loads them at boot.
  list com.example.gooda "$sleeper" '<key>RunAtLoad</key><true/>'
  list com.example.badowner "$sleeper" '<key>RunAtLoad</key><true/>'
  chmod 0666 "$daemons/com.example.badowner.plist"
  list com.example.badtype "$sleeper" '<key>RunAtLoad</key><string>yes</string>'
  list com.example.goodz "$sleeper" '<key>RunAtLoad</key><true/>'

  watched=com.example.socket
  list com.example.socket "$sleeper" "$socket_job"
  /bin/launchctl load -w "$daemons/com.example.socket.plist" 2>/dev/null
  armed() { [ "$(systemctl show -P ActiveState com.example.socket.socket)" = active ] && is_down com.example.socket; }
  row "a socket job is listening on the loopback and not running" armed
  connect
  row "the first connection to it starts the job" is_active com.example.socket

  watched=com.example.interval
  rm -f /var/tmp/interval.log
  list com.example.interval "$(appender /var/tmp/interval.log)" '<key>StartInterval</key><integer>2</integer>'
  /bin/launchctl load -w "$daemons/com.example.interval.plist" 2>/dev/null
  twice() { [ "$(lines_in /var/tmp/interval.log)" -ge 2 ]; }
  row "a StartInterval job of 2 s has run twice" twice

  watched=com.example.watch
  rm -f /var/tmp/watch.log
  : >/var/tmp/watched
  list com.example.watch "$(appender /var/tmp/watch.log)" \
    '<key>WatchPaths</key><array><string>/var/tmp/watched</string></array>'
  /bin/launchctl load -w "$daemons/com.example.watch.plist" 2>/dev/null
  sleep 1
  if [ "$(lines_in /var/tmp/watch.log)" != 0 ]; then
    fail "a WatchPaths job does not run before its path changes" "it ran"
  else
    ok "a WatchPaths job does not run before its path changes"
  fi
  echo change >>/var/tmp/watched
  once() { [ "$(lines_in /var/tmp/watch.log)" -ge 1 ]; }
  row "a WatchPaths job runs when its path changes" once

  watched=com.example.queue
  rm -rf /var/tmp/queue /var/tmp/queue.log
  mkdir /var/tmp/queue
  list com.example.queue '<key>ProgramArguments</key><array><string>/bin/sh</string><string>-c</string><string>rm -f /var/tmp/queue/*; echo run >>/var/tmp/queue.log</string></array>' \
    '<key>QueueDirectories</key><array><string>/var/tmp/queue</string></array>'
  /bin/launchctl load -w "$daemons/com.example.queue.plist" 2>/dev/null
  : >/var/tmp/queue/item
  emptied() { [ ! -e /var/tmp/queue/item ] && [ "$(lines_in /var/tmp/queue.log)" -ge 1 ]; }
  row "a QueueDirectories job runs while its folder is not empty" emptied

  watched=com.example.limits
  list com.example.limits "$sleeper" '<key>RunAtLoad</key><true/>' \
    '<key>SoftResourceLimits</key><dict><key>NumberOfFiles</key><integer>200</integer></dict>' \
    '<key>HardResourceLimits</key><dict><key>NumberOfFiles</key><integer>300</integer></dict>'
  /bin/launchctl load -w "$daemons/com.example.limits.plist" 2>/dev/null
  limited() {
    is_active com.example.limits &&
      grep -Eq '^Max open files +200 +300 ' "/proc/$(prop com.example.limits MainPID)/limits"
  }
  row "resource limits are the job's soft and hard limits" limited

  watched=com.example.calendar
  list com.example.calendar "$(appender /var/tmp/calendar.log)" \
    '<key>StartCalendarInterval</key><dict><key>Hour</key><integer>3</integer><key>Minute</key><integer>15</integer></dict>'
  /bin/launchctl load -w "$daemons/com.example.calendar.plist" 2>/dev/null
  at_time() {
    [ "$(systemctl show -P ActiveState com.example.calendar.timer)" = active ] &&
      systemctl list-timers --all --no-legend com.example.calendar.timer | grep -q ' 03:15:00 '
  }
  row "a StartCalendarInterval job's timer waits for its time" at_time

  # inetd without Wait: one process a connection, the connection on its standard input and
  # output; cat sends back what it reads.
  watched=com.example.echo
  list com.example.echo '<key>ProgramArguments</key><array><string>/bin/cat</string></array>' \
    '<key>Sockets</key><dict><key>Listeners</key><dict><key>SockServiceName</key><integer>7782</integer><key>SockNodeName</key><string>localhost</string><key>SockFamily</key><string>IPv4</string></dict></dict>' \
    '<key>inetdCompatibility</key><dict><key>Wait</key><false/></dict>'
  /bin/launchctl load -w "$daemons/com.example.echo.plist" 2>/dev/null
  echoed() {
    [ "$(bash -c 'exec 3<>/dev/tcp/127.0.0.1/7782 && echo hello >&3 && read -t 5 line <&3 &&
                 echo "$line"' 2>/dev/null)" = hello ]
  }
  row "an inetd job without Wait answers each connection on its standard input and output" echoed
  ;;

started)
  watched="com.example.kepton com.example.keptoff com.example.forced"
  row "after the reboot, the job loaded with -w runs again" is_active com.example.kepton
  row "after the reboot, the job unloaded with -w stays off" is_down com.example.keptoff
  row "after the reboot, the job loaded with -F alone stays off" is_down com.example.forced
  listed() { /bin/launchctl list | grep -q "	com.example.kepton$"; }
  row "list shows the job the generator loaded" listed

  watched="com.brindlex.ppp.l2tp com.brindlex.ppp.pptp"
  row "startServer, then a reboot: both jobs run" servers_active

  watched="com.example.gooda com.example.goodz com.example.badowner com.example.badtype"
  goods() { is_active com.example.gooda && is_active com.example.goodz; }
  row "the good lists among bad ones are loaded at boot" goods
  bads() { [ "$(prop com.example.badowner LoadState)" = not-found ] && [ "$(prop com.example.badtype LoadState)" = not-found ]; }
  row "the bad lists are skipped at boot" bads

  watched=com.example.socket
  armed() { [ "$(systemctl show -P ActiveState com.example.socket.socket)" = active ] && is_down com.example.socket; }
  row "after the reboot, the socket job listens again and is not running" armed
  connect
  row "after the reboot, a connection starts the socket job" is_active com.example.socket

  watched=com.example.interval
  start=$(lines_in /var/tmp/interval.log)
  again() { [ "$(lines_in /var/tmp/interval.log)" -ge $((start + 2)) ]; }
  row "after the reboot, the StartInterval job runs again" again

  watched=com.example.watch
  start=$(lines_in /var/tmp/watch.log)
  echo change >>/var/tmp/watched
  seen() { [ "$(lines_in /var/tmp/watch.log)" -gt "$start" ]; }
  row "after the reboot, the WatchPaths job runs when its path changes" seen

  # unload without -w: the job stays enabled, and unloaded until the next boot, daemon-reloads
  # (which run the generator again) included; load brings it back.
  watched=com.example.kepton
  /bin/launchctl unload "$daemons/com.example.kepton.plist"
  systemctl daemon-reload
  gone() { is_down com.example.kepton && ! /bin/launchctl list | grep -q "	com.example.kepton$"; }
  row "unload without -w: a daemon-reload does not load the job again" gone
  /bin/launchctl load "$daemons/com.example.kepton.plist"
  row "load brings it back" is_active com.example.kepton

  watched="com.brindlex.ppp.l2tp com.brindlex.ppp.pptp"
  as_alice "$helper" stopServer >/dev/null 2>&1
  row "stopServer stops both jobs" servers_down
  ;;

stopped)
  watched="com.brindlex.ppp.l2tp com.brindlex.ppp.pptp"
  row "stopServer, then a reboot: neither job runs" servers_down
  watched="com.example.kepton com.example.keptoff"
  row "after a second reboot, -w loaded runs and -w unloaded does not" \
    sh -c '[ "$(systemctl show -P ActiveState com.example.kepton.service)" = active ] &&
           [ "$(systemctl show -P ActiveState com.example.keptoff.service)" != active ]'
  ;;
esac

exit "$failures"
