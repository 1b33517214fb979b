#!/bin/sh
# scripts/run <source> <build>: started in a session of its own under a
# private Xvfb and private XDG folders; checks what it starts with and
# without CASTDESK_API_HOST, and with "dubbing", that a stop leaves no
# process of the session, that a SIGKILL of the script (or of the operator
# service) takes what it started along, and that the next run removes the run
# folder left behind.
set -u
src=$1
build=$2
fail() {
  echo "FAIL: $*" >&2
  [ -f "$tmp/run.log" ] && cat "$tmp/run.log" >&2
  cleanup
  exit 1
}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/run-test.XXXXXX")
xvfb_pid=
run_pid=
cleanup() {
  [ -n "$run_pid" ] && kill -KILL -- "-$run_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$tmp"
}
command -v Xvfb >/dev/null || { echo "Xvfb missing"; exit 1; }
command -v setsid >/dev/null || { echo "setsid missing"; exit 1; }

# Xvfb on a free display, reported through a file descriptor.
Xvfb -displayfd 5 -screen 0 1366x768x24 -nolisten tcp -noreset 5>"$tmp/display" >/dev/null 2>&1 &
xvfb_pid=$!
i=0
while [ ! -s "$tmp/display" ]; do
  i=$((i + 1)); [ $i -gt 300 ] && fail "Xvfb did not start"
  sleep 0.1
done
display=:$(cat "$tmp/display")
mkdir -p "$tmp/home/config" "$tmp/home/data" "$tmp/home/cache" "$tmp/home/run" "$tmp/runs"
chmod 700 "$tmp/home/run"

# Processes still in the session of the run script (session id = its pid).
session() { ps -eo sid=,pid=,args= | awk -v s="$1" '$1 == s { $1 = ""; print }'; }
. "$src/tests/fixtures/shell/wait_for.sh"

# start [env settings]; the script's own arguments come from $run_args.
run_args=
start() {
  env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@" \
    HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/config" XDG_DATA_HOME="$tmp/home/data" \
    XDG_CACHE_HOME="$tmp/home/cache" XDG_RUNTIME_DIR="$tmp/home/run" DISPLAY="$display" \
    CASTDESK_AUDIO_MODEL=simulated CASTDESK_CAMERA_MODEL=simulated \
    CASTDESK_NO_BUILD=1 CASTDESK_BUILD_DIR="$build" TMPDIR="$tmp/runs" \
    setsid sh "$src/scripts/run" $run_args >"$tmp/run.log" 2>&1 &
  run_pid=$!
}

stop_and_check() {
  kill -TERM "$run_pid" || fail "run script gone early"
  wait_for '! kill -0 $run_pid 2>/dev/null' 600 || fail "run script did not end"
  wait_for '[ -z "$(session $run_pid)" ]' 600 || fail "left behind: $(session $run_pid)"
  run_pid=
}

# Without a host: the stand-in (with nginx) and the console.
start -u CASTDESK_API_HOST
wait_for 'session $run_pid | grep -q "bin/Castdesk"' 600 || fail "Castdesk did not start"
wait_for 'session $run_pid | grep -q "castdesk-operator"' 10 || fail "no operator service"
session $run_pid | grep -q "nginx" || fail "no nginx"
url=$(sed -n 's/^run: local operator service at \([^ ]*\) .*/\1/p' "$tmp/run.log")
[ -n "$url" ] || fail "no service address reported"
case $url in http://127.0.0.1:*) ;; *) fail "not a loopback address: $url" ;; esac
if command -v curl >/dev/null; then
  curl -s "$url/api/open/getcompanylist?os=0" | grep -q '"appkey"' || fail "company list not served"
fi
stop_and_check

# Killed outright: what it started ends too; its run folder stays until the
# next run.
start -u CASTDESK_API_HOST
wait_for 'session $run_pid | grep -q "bin/Castdesk"' 600 || fail "Castdesk did not start"
session $run_pid | grep -q "nginx" || fail "no nginx"
kill -KILL "$run_pid"
wait "$run_pid" 2>/dev/null
wait_for '[ -z "$(session $run_pid)" ]' 600 || fail "left behind by a killed run: $(session $run_pid)"
ls -d "$tmp/runs"/castdesk-run.* >/dev/null 2>&1 || fail "no run folder left to clean"
stale=$(ls -d "$tmp/runs"/castdesk-run.*)
start -u CASTDESK_API_HOST
wait_for '[ ! -d "$stale" ]' 600 || fail "the next run left $stale"
wait_for 'session $run_pid | grep -q "bin/Castdesk"' 600 || fail "Castdesk did not start again"
stop_and_check

# The operator service killed outright takes its nginx along.
TMPDIR="$tmp/runs" "$build/bin/castdesk-operator" "$tmp/ready" >/dev/null 2>&1 &
operator=$!
wait_for '[ -s "$tmp/ready" ]' 300 || fail "the operator service did not start"
read -r _ _ nginx _ <"$tmp/ready"
kill -KILL "$operator"
wait "$operator" 2>/dev/null
wait_for '! kill -0 $nginx 2>/dev/null || [ "$(ps -o stat= -p $nginx)" = Z ]' 100 || {
  kill -KILL "$nginx"; fail "nginx outlived its operator service"; }

# With a host: only the console.
start CASTDESK_API_HOST=http://127.0.0.1:9
wait_for 'session $run_pid | grep -q "bin/Castdesk"' 600 || fail "Castdesk did not start"
session $run_pid | grep -q -e "castdesk-operator" -e "nginx" && fail "started a service with the host set"
stop_and_check

# "dubbing": the dubbing tool alone, no service.
run_args=dubbing
start -u CASTDESK_API_HOST
wait_for 'session $run_pid | grep -q "bin/castdesk-dubbing"' 600 || fail "castdesk-dubbing did not start"
session $run_pid | grep -q -e "castdesk-operator" -e "nginx" -e "bin/Castdesk" && fail "started more than the dubbing tool"
stop_and_check

cleanup
echo "ok"
