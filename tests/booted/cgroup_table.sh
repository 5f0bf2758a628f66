#!/bin/sh
# The helper's way out of its caller's cgroup, against a real systemd: run as root inside the
# booted Debian of scripts/booted.sh, with quon-helper installed. A member of quon runs the
# set-user-id helper from a cgroup of the cgroup tree that systemd delegates to the user's own
# service manager (user@UID.service), which the user owns and may freeze or kill. One line a
# row, "ok", "FAIL" or "skip" and what was seen; the exit status is the number of failed rows.
set -u

failures=0
ok() { printf 'ok    %s\n' "$1"; }
fail() {
  printf 'FAIL  %s: %s\n' "$1" "$2"
  failures=$((failures + 1))
}
skip() {
  printf 'skip  %s\n' "$1"
  exit 0
}

helper=/usr/libexec/quon/quon-helper
tool=/usr/libexec/quon/vpnaddkeyagentuser
state=/run/quon-test-cgroup
mkdir -p "$state"
chmod 0700 "$state"

# The hierarchy the helper checks: cgroup2, where this host mounts it.
hierarchy=$(awk '$9 == "cgroup2" { print $5; exit }' /proc/self/mountinfo)
[ -n "$hierarchy" ] || skip "no cgroup2 hierarchy in the bed: the helper has nothing to leave"

# The caller: carol, a member of quon, with her service manager running, as on a desktop.
adduser --quiet --disabled-password --gecos '' carol >/dev/null
adduser --quiet carol quon
uid=$(id -u carol)
as_carol() { setpriv --reuid=carol --regid=carol --init-groups -- "$@"; }
if ! systemctl start "user@$uid.service" 2>"$state/manager"; then
  fail "carol's service manager starts" "$(cat "$state/manager"; journalctl -b -q -n 5 -u "user@$uid.service")"
  exit "$failures"
fi
delegated=$hierarchy$(systemctl show -P ControlGroup "user@$uid.service")
if [ "$(stat -c %u "$delegated")" != "$uid" ]; then
  skip "systemd did not hand $delegated to carol (owner $(stat -c %U "$delegated"))"
fi
# Her "application" cgroup, which she makes in her own tree; the session that starts the
# front-end puts it there.
caller=$delegated/app-quon.scope
as_carol mkdir "$caller"

# in_caller_cgroup COMMAND...: COMMAND as carol, from her application cgroup, its pid (the
# helper's, since setpriv and the shell exec it) in $state/pid.
in_caller_cgroup() {
  sh -c 'echo $$ >"$1/cgroup.procs" && echo $$ >"$2/pid" && shift 2 &&
         exec setpriv --reuid=carol --regid=carol --init-groups -- "$@"' \
    sh "$caller" "$state" "$@"
}
# The cgroup of the process whose /proc/PID/cgroup was saved in FILE: the path of its "0::" line.
cgroup_in() { sed -n 's/^0:://p' "$1"; }

# A stand-in for the enrolment tool: it records where its parent, the helper, runs, and what
# it is given, answering the prompts as the real tool asks them.
cat >"$tool" <<EOF
#!/bin/sh
cat /proc/\$PPID/cgroup >$state/helper-cgroup
printf 'Enter admin name for node %s\n' "\$1"
name=\$(head -c 5)
printf 'Password:'
password=\$(head -c 6)
printf '%s\n' "\$1" "\$name" "\$password" >$state/enrolled
EOF
chmod 0755 "$tool"

row="from the user's cgroup, the helper runs in a transient scope of its own in system.slice"
rm -f "$state/helper-cgroup" "$state/enrolled"
in_caller_cgroup "$helper" directory admin secret /LDAPv3/example >"$state/out" 2>&1
status=$?
pid=$(cat "$state/pid")
seen=$(cgroup_in "$state/helper-cgroup" 2>/dev/null)
if [ "$status" != 0 ] || [ -s "$state/out" ]; then
  fail "$row" "the helper ended with $status: $(cat "$state/out")"
elif [ "$seen" != "/system.slice/quon-helper-$pid.scope" ]; then
  fail "$row" "the helper ran in '$seen', the caller's cgroup is ${caller#"$hierarchy"}"
elif [ "$(tr '\n' ' ' <"$state/enrolled")" != "/LDAPv3/example admin secret " ]; then
  fail "$row" "the enrolment tool was given: $(cat "$state/enrolled" 2>&1)"
else
  ok "$row"
fi
rm -f "$tool"

row="the scope was systemd's, and is gone once the helper ended"
scope=quon-helper-$pid.scope
if ! journalctl -b -q -o cat _PID=1 UNIT="$scope" | grep -q "out of its caller's cgroup"; then
  fail "$row" "systemd's journal has no start of $scope: $(journalctl -b -q -o cat _PID=1 UNIT="$scope")"
elif [ -d "$hierarchy/system.slice/$scope" ] || [ "$(systemctl show -P ActiveState "$scope")" = active ]; then
  fail "$row" "$scope is still $(systemctl show -P ActiveState "$scope")"
elif [ -n "$(cat "$caller/cgroup.procs")" ]; then
  fail "$row" "the caller's cgroup still holds $(cat "$caller/cgroup.procs")"
else
  ok "$row"
fi

row="keychain run from the user's cgroup stores the secret, and leaves the caller's cgroup"
in_caller_cgroup "$helper" keychain "carol's shared secret" >"$state/out" 2>&1
status=$?
pid=$(cat "$state/pid")
stored=$(quon-keychain find-generic-password -s com.apple.net.racoon -w 2>&1)
if [ "$status" != 0 ] || [ -s "$state/out" ]; then
  fail "$row" "the helper ended with $status: $(cat "$state/out")"
elif [ "$stored" != "carol's shared secret" ]; then
  fail "$row" "the store holds: $stored"
elif ! journalctl -b -q -o cat _PID=1 UNIT="quon-helper-$pid.scope" | grep -q .; then
  fail "$row" "systemd made no scope quon-helper-$pid.scope"
else
  ok "$row"
fi

rmdir "$caller"
systemctl stop "user@$uid.service"
exit "$failures"
