#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The daemons under systemd, with the service manager's side played by this script: they tell
# NOTIFY_SOCKET when they serve and when they stop (Type=notify), and when JOURNAL_STREAM names
# the stream standard error is, the journal stamps each line itself, so the daemon writes its
# lines without its own time and process prefix; any other standard error keeps the prefix.
# Usage: daemon_service_manager_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# run_daemon PROGRAM ROW JOURNAL: PROGRAM in the foreground with its standard error in a file of
# its own, JOURNAL_STREAM naming that file ("self"), another file ("other") or unset ("unset"),
# until it has logged that it listens; prints the file's name.
run_daemon() {
  local program=$1 row=$2 journal=$3
  local err=$work/$program-$row.err port pid
  : >"$err"
  : >"$work/other"
  port=$("$build/bin/free_port_helper")
  local env=(env -u JOURNAL_STREAM)
  case $journal in
    self) env=(env "JOURNAL_STREAM=$(stat -c '%d:%i' "$err")") ;;
    other) env=(env "JOURNAL_STREAM=$(stat -c '%d:%i' "$work/other")") ;;
  esac
  "${env[@]}" "$build/bin/$program" -foreground -portnum "$port" -log-dir "$work/logs" \
    2>>"$err" >/dev/null &
  pid=$!
  pids+=("$pid")
  local end=$((SECONDS + 60))
  until grep -q 'listening' "$err"; do
    kill -0 "$pid" 2>/dev/null || { cat "$err"; fail "$program ($row) ended"; return 0; }
    ((SECONDS < end)) || { fail "$program ($row) did not say it listens"; return 0; }
    sleep 0.05
  done
  kill "$pid"
  wait "$pid" || true
  echo "$err"
}

stamped='^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} [a-z]+\[[0-9]+\]: '
for program in tevbd tevcompatd; do
  for row in "self:bare" "other:stamped" "unset:stamped"; do
    journal=${row%%:*} want=${row#*:}
    err=$(run_daemon "$program" "$journal" "$journal")
    [ -n "$err" ] || continue
    lines=$(grep -c 'listening\|stopping\|stopped' "$err" || true)
    with=$(grep -Ec "$stamped" "$err" || true)
    ((lines > 0)) || { fail "$program, JOURNAL_STREAM $journal: no log line"; continue; }
    if [ "$want" = bare ] && ((with > 0)); then
      fail "$program writes its own time stamps to the journal: $(grep -E "$stamped" "$err" | head -1)"
    elif [ "$want" = stamped ] && ((with == 0)); then
      fail "$program, JOURNAL_STREAM $journal: its lines lost their time stamps: $(head -2 "$err")"
    fi
  done
done

# The notifications, as a service manager's socket receives them.
cat >"$work/notify.py" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(120)
open(sys.argv[2], "w").close()  # bound: the daemon may start
with open(sys.argv[3], "w") as out:
    while True:
        try:
            message = s.recv(4096).decode()
        except socket.timeout:
            break
        out.write(message.replace("\n", " ") + "\n")
        out.flush()
        if "STOPPING=1" in message:
            break
PY
for program in tevbd tevcompatd; do
  sock=$work/$program.notify
  rm -f "$work/bound" "$work/$program.notes"
  python3 "$work/notify.py" "$sock" "$work/bound" "$work/$program.notes" &
  listener=$!
  pids+=("$listener")
  end=$((SECONDS + 60))
  until [ -e "$work/bound" ] || ((SECONDS >= end)); do sleep 0.05; done
  port=$("$build/bin/free_port_helper")
  NOTIFY_SOCKET=$sock "$build/bin/$program" -foreground -portnum "$port" -log-dir "$work/logs" \
    >/dev/null 2>"$work/$program.notify.err" &
  pid=$!
  pids+=("$pid")
  end=$((SECONDS + 60))
  until grep -q 'READY=1' "$work/$program.notes" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || break
    ((SECONDS < end)) || break
    sleep 0.05
  done
  grep -q "READY=1 STATUS=listening on .*port $port" "$work/$program.notes" 2>/dev/null ||
    fail "$program told the service manager no READY=1 with its port: $(cat "$work/$program.notes" 2>/dev/null)"
  kill "$pid" 2>/dev/null || true
  wait "$pid" || true
  wait "$listener" || true
  grep -q 'STOPPING=1' "$work/$program.notes" 2>/dev/null ||
    fail "$program did not tell the service manager it stops: $(cat "$work/$program.notes" 2>/dev/null)"
done

((failed == 0)) && echo "service manager: ok"
exit "$failed"
