# SPDX-License-Identifier: MIT
# Test hosts made of Linux namespaces, for the suites that span hosts; sourced by them. Each host
# has its own network namespace with an address on one bridge, its own host name (UTS namespace),
# its own hosts file naming the others (/etc/netns/NAME/hosts, which `ip netns exec` binds over
# /etc/hosts), its own PID namespace with a /proc of its own, its own mount namespace, and its own
# tevbd. A host that judged another host's lock owner from its own process table would see a
# different process under the same id.
#
# The suite sets `suite` (its name in messages) and `build` before sourcing this, then calls
# start_hosts. Needs root, iproute2, nftables and util-linux; when namespaces cannot be made the
# suite says so and exits 77 (skipped), it never passes without running. Names, addresses and the
# daemon port are unique per run, so that two runs never meet.

bin=$build/bin
suite_start=$(date +%s.%N)

skip() {
  echo "*** SKIPPED: the $suite did not run: $* ***" >&2
  echo "SKIPPED: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "it needs root to make namespaces"
for tool in ip nft unshare nsenter ss; do
  command -v "$tool" >/dev/null ||
    skip "$tool is missing (the test command installs iproute2, nftables and util-linux)"
done
for program in tevbd tevAdminTool multihost_helper nsinit_helper; do
  [ -x "$bin/$program" ] || { echo "FAIL: $bin/$program is not built"; exit 1; }
done

run=$$
# The id alone repeats in other PID namespaces (containers): a random part keeps names apart.
tag="tev${run}r$RANDOM"
switch="${tag}s"
# The daemon port comes from the reservation every test process shares, held until this script
# ends: below the ephemeral range, so that no outgoing connection of a host can hold it.
coproc port_reservation { exec "$bin/free_port_helper" --hold; }
read -r port <&"${port_reservation[0]}"
[[ ${port:-} =~ ^[0-9]+$ ]] || { echo "FAIL: free_port_helper --hold gave no port"; exit 1; }
work=$(mktemp -d /tmp/tev-hosts-XXXXXX)
hosts=()
declare -A address=()
declare -A init=()
# Steps the suite adds (storage to unmount, say), run in order before the hosts are ended.
cleanup_steps=()

# ---- Test hosts ----

# Runs a command on host $1, in all of that host's namespaces, with the suite's daemon port.
on() {
  local h=$1
  shift
  nsenter --target "${init[$h]}" --net --uts --pid --mount -- \
    env -u TEV_DONT_QUERY_REMOTE_HOSTS TEV_PORTNUM="$port" "$@"
}

stop_host() {
  local h=$1 pid
  if [ -n "${init[$h]:-}" ]; then
    for pidfile in "$work/$h".daemon*.pid; do
      [ -f "$pidfile" ] && on "$h" kill -TERM "$(cat "$pidfile")" 2>/dev/null
    done
    # Ending the first process of a PID namespace ends every process left in it.
    kill -TERM "${init[$h]}" 2>/dev/null
    for _ in $(seq 100); do kill -0 "${init[$h]}" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "${init[$h]}" 2>/dev/null
  fi
  ip netns del "$tag$h" 2>/dev/null
  rm -rf "/etc/netns/$tag$h"
}

cleanup() {
  local step
  for step in "${cleanup_steps[@]}"; do "$step"; done
  for h in "${hosts[@]}"; do stop_host "$h"; done
  ip netns del "$switch" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

hosts_file() {
  local h=$1
  if [ "$h" = c ]; then
    # Host c names itself after localhost on the loopback line, as many installers do.
    echo "127.0.0.1 localhost hostc"
  else
    echo "127.0.0.1 localhost"
  fi
  for other in "${hosts[@]}"; do echo "${address[$other]} host$other"; done
}

# Plugs network namespace $1 into the bridge, at address $2, as its eth0.
plug() {
  local ns=$1 ip=$2 port_name="port${1#"$tag"}"
  ip link add name eth0 netns "$ns" type veth peer name "$port_name" netns "$switch" || return 1
  ip -n "$switch" link set "$port_name" master br0 up || return 1
  ip -n "$ns" addr add "$ip/24" dev eth0 || return 1
  ip -n "$ns" link set eth0 up && ip -n "$ns" link set lo up
}

make_host() {
  local h=$1 ns="$tag$1" unshare_pid child=""
  ip netns add "$ns" || return 1
  plug "$ns" "${address[$h]}" || return 1
  mkdir -p "/etc/netns/$ns"
  hosts_file "$h" >"/etc/netns/$ns/hosts"
  # No name server: a name missing from the hosts file fails here, it never leaves the machine.
  : >"/etc/netns/$ns/resolv.conf"
  ip netns exec "$ns" unshare --uts --pid --fork --mount-proc "$bin/nsinit_helper" "host$h" \
    </dev/null >/dev/null 2>&1 &
  unshare_pid=$!
  for _ in $(seq 200); do
    child=$(pgrep -P "$unshare_pid" | head -1)
    [ -n "$child" ] && break
    sleep 0.02
  done
  [ -n "$child" ] || return 1
  init[$h]=$child
  for _ in $(seq 200); do
    [ "$(on "$h" hostname 2>/dev/null)" = "host$h" ] && return 0
    sleep 0.02
  done
  return 1
}

# start_hosts PREFIX HOST...: the bridge and one host per name, host X at PREFIX.N as hostX (N
# from 11 up). PREFIX is a /24 of 198.18.0.0/15 that the suite derives from the run.
start_hosts() {
  net=$1
  shift
  hosts=("$@")
  local n=11
  for h in "${hosts[@]}"; do address[$h]="$net.$n"; n=$((n + 1)); done
  ip netns add "$switch" 2>/dev/null || skip "network namespaces cannot be made here"
  ip -n "$switch" link add br0 type bridge && ip -n "$switch" link set br0 up ||
    skip "no bridge can be made in a network namespace"
  for h in "${hosts[@]}"; do
    make_host "$h" || skip "test host $h (namespaces, veth, unshare) cannot be made"
  done
  on "${hosts[0]}" nft list tables >/dev/null 2>&1 ||
    skip "nftables does not work in a network namespace"
}

# ---- Checks ----

failures=0
passed=0
expect() {  # expect NAME EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then
    echo "ok   - $1"
    passed=$((passed + 1))
  else
    echo "FAIL - $1: expected '$2', got '$3'"
    failures=$((failures + 1))
  fi
}
field() { sed -n "s/^$1 //p" | head -1; }  # the value of the first "KEY value" line of stdin

# missing CHECK FILE: a helper did not report what the suite needs from it (a process id, a
# result): check CHECK fails at once with what the helper printed to FILE, and the suite ends
# there, since every later check would go on with an empty value.
missing() {
  echo "FAIL - $1: the helper reported nothing usable; it printed:"
  if [ -s "$2" ]; then sed 's/^/    /' "$2"; else echo "    (nothing)"; fi
  failures=$((failures + 1))
  finish
  exit 1
}

# expect_unjudged ASKER HOLDER PATH: with the holder's host's daemon away, a request of host
# ASKER for the lock on PATH fails with the refused connection and leaves its stake as it was.
expect_unjudged() {
  local asker=$1 holder=$2 path=$3 out same text
  cp "$path.orvlck" "$work/unjudged.before"
  out=$(on "$asker" "$bin/multihost_helper" try "$path")
  expect "with $holder's daemon away, $asker gets a system error" 18 "$(field rc <<<"$out")"
  text=$(field text <<<"$out")
  expect "the error is the refused connection, naming the daemon" \
    "Connection refused (tevbd on host" "${text%% \"*}"
  cmp -s "$path.orvlck" "$work/unjudged.before" && same=yes || same=no
  expect "the stake of $(basename "$path") is left as it was" yes "$same"
}

# A loaded machine (many suites and builds at once) can take many seconds over a step that takes
# milliseconds alone: the waits below are for things that must happen, and their bound, 60
# seconds whatever the number of tries, only keeps a suite from hanging.
wait_bound=60

# A background job's output file is emptied by the job itself, some time after the job is
# started: a file left by an earlier job of the same name would be read in between. Every
# starter below empties its output files before it starts the job.

# Waits (bounded) until file $1 holds a line matching $2.
wait_line() {
  local end=$((SECONDS + wait_bound))
  while ((SECONDS < end)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# start_daemon HOST [N [OPTION...]]: starts host HOST's daemon (its Nth, 1 unless given) in the
# foreground of a background job, with any further options, and waits until every host reaches
# it.
start_daemon() {
  local h=$1 n=${2:-1}
  shift $(($# < 2 ? $# : 2))
  on "$h" "$bin/tevbd" -portnum "$port" -pid-file "$work/$h.daemon$n.pid" "$@" \
    >"$work/$h.daemon$n.log" 2>&1 &
  wait_daemon "$h"
}
wait_daemon() {
  local h=$1 from
  local end=$((SECONDS + wait_bound))
  for from in "${hosts[@]}"; do
    while ((SECONDS < end)); do
      [ "$(on "$from" "$bin/multihost_helper" check "host$h" | field rc)" = 0 ] && break
      sleep 0.05
    done
  done
}

# Starts "multihost_helper hold PATH" on host $1 as process id $2 of that host (or any id when $2
# is 0); its output goes to $3. The id is placed through ns_last_pid, the last id the host's PID
# namespace handed out. Once the holder says "held PID", sets held_pid to its id; a holder that
# was refused, or says nothing, fails the suite (missing).
hold_as() {
  local h=$1 pid=$2 path=$3 out=$4
  held_pid=
  : >"$out"
  if [ "$pid" -gt 0 ]; then
    on "$h" sh -c 'echo $(($1 - 1)) >/proc/sys/kernel/ns_last_pid; "$2" hold "$3" & wait' \
      sh "$pid" "$bin/multihost_helper" "$path" >"$out" 2>&1 &
  else
    on "$h" "$bin/multihost_helper" hold "$path" >"$out" 2>&1 &
  fi
  wait_line "$out" '^held\|^refused'
  held_pid=$(field held <"$out")
  [[ $held_pid =~ ^[0-9]+$ ]] || missing "host $h's holder of $(basename "$path") says held" "$out"
}
kill_on() {  # kill_on HOST PID: SIGKILL, and wait until it is gone
  [[ $2 =~ ^[0-9]+$ ]] || missing "a process id to end on host $1" /dev/null
  on "$1" kill -KILL "$2"
  wait_ended "$1" "$2"
}
wait_ended() {  # wait_ended HOST PID: until process PID of HOST has ended (bounded)
  on "$1" timeout "$wait_bound" sh -c "while kill -0 $2 2>/dev/null; do sleep 0.05; done"
}

# ---- Wine hosts ----

# A Wine host is a test host whose programs are those of the Windows build (the suite sets
# `windows_bin` to its bin directory), run by Wine in a prefix of the host's own. The prefix's
# server is started inside the host's namespaces and every Windows program of the prefix is run
# there, so each of them has the host's name, its hosts file and its network, and its processes
# are numbered by that server, apart from any other prefix. Nothing of the prefix is shared with
# the machine's own Wine. Output goes through files: a pipe would stay open while the server runs.

wine_hosts=()
declare -A wine_job=()

# Runs a command on Wine host $1 with the prefix's environment: headless, 32-bit, and without the
# library's own start of a daemon (it would register one as an auto-start service). The server
# makes its socket's directory under TMPDIR and leaves it there: it goes with the suite's own.
wine_env() {
  local h=$1
  shift
  on "$h" env -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX="$work/$h.prefix" WINEARCH=win32 \
    WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" TEV_NO_DAEMON=1 TMPDIR="$work/$h.tmp" "$@"
}

# The Windows form of a path of the machine's tree, through the prefix's drive Z: (/).
win_path() { local p=${1//\//\\}; echo "Z:$p"; }

# win_run HOST NAME PROGRAM ARG...: runs Windows program PROGRAM of the build on HOST to its end,
# with no input; prints its output, line ends made Linux ones, and gives its status. Its error
# output is kept in $work/NAME.err.
win_run() {
  local h=$1 name=$2 program=$3 rc
  shift 3
  wine_env "$h" wine "$windows_bin/$program" "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err"
  rc=$?
  tr -d '\r' <"$work/$name.out"
  return $rc
}

end_wine_hosts() {
  local h
  for h in "${wine_hosts[@]}"; do
    [ -n "${init[$h]:-}" ] && wine_env "$h" wineserver -k 2>/dev/null
  done
}
cleanup_steps+=(end_wine_hosts)

# Makes host $1 a Wine host: its prefix, booted under a server that runs on the host by a plain
# first program (see tests/windows/wine_prefix.sh: a wineboot of our own would boot it twice).
start_wine_host() {
  local h=$1
  mkdir -p "$work/$h.prefix" "$work/$h.tmp"
  wine_hosts+=("$h")
  wine_env "$h" wineserver -p </dev/null >/dev/null 2>&1 || return 1
  wine_env "$h" wine cmd.exe /c exit 0 </dev/null >"$work/$h.wineboot.log" 2>&1
}

# win_start HOST NAME PROGRAM ARG...: starts Windows program PROGRAM on HOST as a background job
# whose input is the fifo $work/NAME.in, held open by the suite as descriptor ${win_input[NAME]};
# its output goes to $work/NAME.out.
declare -A win_input=()
win_start() {
  local h=$1 name=$2 program=$3 fd
  shift 3
  : >"$work/$name.out"
  : >"$work/$name.err"
  mkfifo "$work/$name.in"
  wine_env "$h" wine "$windows_bin/$program" "$@" <"$work/$name.in" >"$work/$name.out" \
    2>"$work/$name.err" &
  wine_job[$name]=$!
  exec {fd}>"$work/$name.in"
  win_input[$name]=$fd
}
# win_result NAME: waits for the "rc=N" line of win32_helper.exe started as NAME; sets win_rc to
# N and win_pid to the id of its "pid=N" line (empty when it prints none). A helper that gives no
# result fails the suite (missing).
win_result() {
  local out="$work/$1.out"
  wait_line "$out" '^rc='
  win_rc=$(tr -d '\r' <"$out" | sed -n 's/^rc=//p' | head -1)
  win_pid=$(tr -d '\r' <"$out" | sed -n 's/^pid=//p' | head -1)
  [[ $win_rc =~ ^-?[0-9]+$ ]] || missing "the Windows helper $1 gives its result" "$out"
}
# win_hold HOST NAME PATH: win32_helper.exe takes the Edit Lock on PATH on HOST and keeps it
# until win_end or win_kill; sets win_rc and win_pid as win_result does, and fails the suite
# when the helper reports no process id.
win_hold() {
  win_start "$1" "$2" win32_helper.exe editlock "$(win_path "$3")"
  win_result "$2"
  [[ $win_pid =~ ^[0-9]+$ ]] || missing "the Windows helper $2 gives its process id" "$work/$2.out"
}
# win_end NAME: a line to the program started as NAME, its input closed, and its end awaited.
win_end() {
  local name=$1
  [ -n "${win_input[$name]:-}" ] && echo done >&"${win_input[$name]}"
  close_input "$name"
  wait_job "${wine_job[$name]}"
}
close_input() {
  local fd=${win_input[$1]:-}
  [ -n "$fd" ] && exec {fd}>&-
  unset "win_input[$1]"
  rm -f "$work/$1.in"
}
wait_job() {  # wait_job PID: until background job PID (of this shell) has ended (bounded)
  local end=$((SECONDS + wait_bound))
  while ((SECONDS < end)) && kill -0 "$1" 2>/dev/null; do sleep 0.05; done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}
# win_kill HOST NAME PID: ends Windows process PID of HOST at once (TerminateProcess, as a crash
# would), and waits until the job that ran it as NAME has ended.
win_kill() {
  local h=$1 name=$2
  [[ $3 =~ ^[0-9]+$ ]] || missing "a Windows process id to end on host $h" /dev/null
  wine_env "$h" wine taskkill /F /PID "$3" </dev/null >"$work/$name.kill.out" 2>&1
  close_input "$name"
  wait_job "${wine_job[$name]}"
}

# start_win_daemon HOST [N [OPTION...]]: starts tevbd.exe on Wine host HOST (its Nth daemon),
# logging to $work/HOST.windaemonN.log, and waits until every host reaches it. Its pid file
# holds a Windows process id, which is no process id of the host's own: it is named apart from
# the pid files of the Linux daemons, which stop_host ends by their ids.
start_win_daemon() {
  local h=$1 n=${2:-1}
  shift $(($# < 2 ? $# : 2))
  wine_env "$h" wine "$windows_bin/tevbd.exe" -portnum "$port" \
    -pid-file "$(win_path "$work/$h.windaemon$n.pid")" \
    -log-file "$(win_path "$work/$h.windaemon$n.log")" "$@" \
    </dev/null >"$work/$h.windaemon$n.out" 2>&1 &
  wine_job[$h.windaemon$n]=$!
  wait_daemon "$h"
}
# stop_win_daemon HOST N: ends the Nth tevbd.exe of HOST (it obeys no Die from any peer), and
# waits until its port is closed: Wine's server holds the listening socket too, and closes it
# once it has cleaned up after the process.
stop_win_daemon() {
  local h=$1 n=$2
  wine_env "$h" wine taskkill /F /PID "$(tr -d '\r' <"$work/$h.windaemon$n.pid")" \
    </dev/null >"$work/$h.windaemon$n.kill.out" 2>&1
  wait_job "${wine_job[$h.windaemon$n]}"
  local end=$((SECONDS + wait_bound))
  while ((SECONDS < end)) && [ -n "$(on "$h" ss -Hltn "sport = :$port")" ]; do sleep 0.05; done
}

# The summary line, with the suite's own figures ($1), and every output when a check failed.
# Gives the suite's status.
finish() {
  local elapsed
  elapsed=$(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $suite_start }")
  echo "$suite: $passed passed, $failures failed, ${1:+$1, }whole suite ${elapsed}s"
  if [ "$failures" -gt 0 ]; then
    for f in "$work"/*.out "$work"/*.log; do
      [ -s "$f" ] && { echo "--- $(basename "$f")"; cat "$f"; }
    done
  fi
  [ "$failures" -eq 0 ]
}
