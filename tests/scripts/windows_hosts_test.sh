#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A Linux host and a Windows host that share one directory: host a runs the Linux build and its
# tevbd, host w runs the Windows build under Wine, with its own prefix, process table and
# tevbd.exe (test_hosts.sh makes both of namespaces). Each side's Edit Locks read alike on the
# other, a live holder on one is refused to the other, which asks the holder's own daemon, an
# ended holder's lock is taken over by the other, and both builds' tevAdminTool list and release
# a tree with owners of both. Whole-file locks of the two builds on one file conflict as on one
# system.
# Runs only where the Windows build tree (build/windows beside this build, or
# TEV_WINDOWS_BUILD_DIR) and Wine are there.
# Usage: windows_hosts_test.sh BUILD_DIR
set -uo pipefail

build=$(readlink -f "${1:?usage: windows_hosts_test.sh BUILD_DIR}")
suite="Linux and Windows hosts suite"
scripts=$(dirname "$(readlink -f "$0")")
windows_bin=$(readlink -f "${TEV_WINDOWS_BUILD_DIR:-$build/../windows}")/bin
source "$scripts/test_hosts.sh"

for program in tev.dll tevbd.exe tevAdminTool.exe win32_helper.exe; do
  [ -e "$windows_bin/$program" ] || skip "the Windows build's $program is not built"
done
[ -x "$bin/filelock_helper" ] || { echo "FAIL: $bin/filelock_helper is not built"; exit 1; }
for tool in wine wineserver wineboot; do
  command -v "$tool" >/dev/null || skip "$tool is missing (apt-get install wine wine32:i386)"
done

start_hosts "198.18.$((run % 250 + 1))" a w
start_wine_host w || skip "no Wine prefix can be made on a test host: $(cat "$work/w.wineboot.log")"
shared="$work/shared"
mkdir -p "$shared"
lock_file() { echo "$shared/$1"; }
stake() { echo "$shared/$1.orvlck"; }
for name in w1 a1 f1; do echo "data of $name" >"$(lock_file $name)"; done

# ---- Daemons and identities ----

# Both daemons log every ProcAlive question with its asker's address and the answer given.
start_daemon a 1 -debug
start_win_daemon w 1 -debug
expect "host a records itself as hosta" hosta "$(on a "$bin/multihost_helper" whoami)"
expect "a Windows process on w records itself as hostw" host=hostw \
  "$(win_run w whoami win32_helper.exe whoami)"
win_run w check-a tevAdminTool.exe daemon check --host hosta >/dev/null
expect "a Windows process on w looks up hosta and reaches its daemon" 0 "$?"
expect "host a looks up hostw and reaches tevbd.exe" 0 \
  "$(on a "$bin/multihost_helper" check hostw | field rc)"

# asked LOG PID FROM ANSWER: whether daemon log LOG shows the question about process PID from
# host FROM answered ANSWER.
asked() {
  grep -q "ProcAlive $2 .*from [:fa]*${address[$3]}: $4\$" "$1" && echo yes || echo no
}

# Both tools' views of the lock on $1, the path each was given left out, must agree; the Linux
# tool's is kept in $view.
both_views() {
  local linux windows
  linux=$(on a "$bin/tevAdminTool" chain --json "$1" | sed '/"path":/d')
  windows=$(win_run w chain tevAdminTool.exe chain --json "$(win_path "$1")" | sed '/"path":/d')
  [ "$linux" = "$windows" ] && same=yes || same=no
  expect "both builds read the stake of $(basename "$1") field for field alike" yes "$same"
  [ "$same" = yes ] || printf 'Linux:\n%s\nWindows:\n%s\n' "$linux" "$windows"
  view=$linux
}
has() { grep -qF -- "$2" <<<"$1" && echo yes || echo no; }

# ---- A Windows holder on w, a Linux requester on a ----

win_hold w w1 "$(lock_file w1)"
expect "w's Windows holder takes the lock of w1" 0 "$win_rc"
w1_pid=$win_pid
both_views "$(lock_file w1)"
expect "the stake names hostw" yes "$(has "$view" '"hostName": "hostw"')"
expect "the stake names the Windows process" yes "$(has "$view" "\"pid\": $w1_pid,")"
expect "the stake says win32" yes "$(has "$view" '"osType": "win32"')"

out=$(on a "$bin/multihost_helper" try "$(lock_file w1)")
expect "a is refused w's live lock" 1 "$(field rc <<<"$out")"
expect "a needed no daemon: the Windows holder's liveness lock told" no \
  "$(asked "$work/w.windaemon1.log" "$w1_pid" a Alive)"
# The same holder in a stake without its liveness lock (an older build's, or past its cap of kept
# files): only w's daemon can tell.
cp "$(stake w1)" "$(stake w1-copy)"
out=$(on a "$bin/multihost_helper" try "$(lock_file w1-copy)")
expect "a is refused w's live lock on the copy" 1 "$(field rc <<<"$out")"
expect "w's tevbd.exe answered a's question: Alive" yes \
  "$(asked "$work/w.windaemon1.log" "$w1_pid" a Alive)"

# Without w's daemon, a cannot tell, and leaves the lock as it is.
stop_win_daemon w 1
expect_unjudged a w "$(lock_file w1-copy)"
start_win_daemon w 2 -debug

win_kill w w1 "$w1_pid"
[ -e "$(stake w1)" ] && left=yes || left=no
expect "the killed Windows holder leaves its stake" yes "$left"
out=$(on a "$bin/multihost_helper" try "$(lock_file w1)")
expect "a takes over the lock of w's ended holder" 0 "$(field rc <<<"$out")"
expect "the lock of w1 was a's then" hosta "$(field owner <<<"$out" | cut -d' ' -f1)"
expect "w's tevbd.exe answered a's question: NotAlive" yes \
  "$(asked "$work/w.windaemon2.log" "$w1_pid" a NotAlive)"

# ---- A Linux holder on a, a Windows requester on w ----

hold_as a 0 "$(lock_file a1)" "$work/a1.out"
a1_pid=$held_pid
both_views "$(lock_file a1)"
expect "the stake names hosta" yes "$(has "$view" '"hostName": "hosta"')"
expect "the stake names the Linux process" yes "$(has "$view" "\"pid\": $a1_pid,")"
expect "the stake says linux" yes "$(has "$view" '"osType": "linux"')"

win_try() {  # win_try NAME PATH: one Edit Lock request of a Windows process on w; its rc
  win_run w "$1" win32_helper.exe editlock "$(win_path "$2")" | sed -n 's/^rc=//p'
}
expect "w is refused a's live lock" 1 "$(win_try a1-live "$(lock_file a1)")"
expect "w needed no daemon: the Linux holder's liveness lock told" no \
  "$(asked "$work/a.daemon1.log" "$a1_pid" w Alive)"
cp "$(stake a1)" "$(stake a1-copy)"
expect "w is refused a's live lock on a copy without it" 1 \
  "$(win_try a1-copy-live "$(lock_file a1-copy)")"
expect "a's tevbd answered w's question: Alive" yes \
  "$(asked "$work/a.daemon1.log" "$a1_pid" w Alive)"

daemon_a=$(cat "$work/a.daemon1.pid")
on a kill -TERM "$daemon_a"
wait_ended a "$daemon_a"
cp "$(stake a1-copy)" "$work/a1.before"
expect "with a's daemon ended, w gets a system error" 18 \
  "$(win_try a1-nodaemon "$(lock_file a1-copy)")"
echo "     (its text under Wine: $(tr -d '\r' <"$work/a1-nodaemon.out" | sed -n 's/^error=//p'))"
cmp -s "$(stake a1-copy)" "$work/a1.before" && same=yes || same=no
expect "the stake of a1 is left as it was" yes "$same"
start_daemon a 2 -debug

kill_on a "$a1_pid"
# A rename cannot replace the stake, which the take-over holds open and locked: w rewrites it in
# place, and it names w's process alone.
win_hold w a1-dead "$(lock_file a1)"
expect "w takes over the lock of a's ended holder" 0 "$win_rc"
expect "a's tevbd answered w's question: NotAlive" yes \
  "$(asked "$work/a.daemon2.log" "$a1_pid" w NotAlive)"
a1_new=$win_pid
expect "a reads w as its owner" "hostw $a1_new" \
  "$(on a "$bin/multihost_helper" owner "$(lock_file a1)" | field owner)"
both_views "$(lock_file a1)"
expect "the stake says win32" yes "$(has "$view" '"osType": "win32"')"
expect "the ended Linux holder is no former owner" no "$(has "$view" "\"pid\": $a1_pid,")"
out=$(on a "$bin/multihost_helper" try "$(lock_file a1)")
expect "a is refused w's new lock" 1 "$(field rc <<<"$out")"
win_end a1-dead
[ -e "$(stake a1)" ] && left=yes || left=no
expect "w's holder releases the lock on its exit" no "$left"

# ---- Both builds' tevAdminTool on a tree with live and dead owners of both hosts ----

admin="$shared/admin"
mkdir -p "$admin"
declare -A owner_pid=()
hold_on() {  # hold_on HOST NAME: a holder of the lock on $admin/NAME, on host a or w
  echo "data" >"$admin/$2"
  if [ "$1" = a ]; then
    hold_as a 0 "$admin/$2" "$work/admin-$2.out"
    owner_pid[$2]=$held_pid
  else
    win_hold w "admin-$2" "$admin/$2"
    owner_pid[$2]=$win_pid
  fi
}
end_on() {  # end_on HOST NAME: kills the holder of $admin/NAME
  if [ "$1" = a ]; then kill_on a "${owner_pid[$2]}"; else win_kill w "admin-$2" "${owner_pid[$2]}"; fi
}
for h in a w; do
  hold_on "$h" "$h-live"
  hold_on "$h" "$h-dead"
  end_on "$h" "$h-dead"
done

# status_in LISTING NAME HOST: the status the listing gives the lock on NAME, owned on HOST. The
# listing's rows hold HOST PID STATUS PATH.
status_in() {
  local line
  line=$(grep "^host$3 ${owner_pid[$2]} [A-Z]* .*$2\$" <<<"$1" | head -1)
  [ -n "$line" ] && cut -d' ' -f3 <<<"$line" || echo missing
}
columns=(list --raw --noheadings --output HOST,PID,STATUS,PATH)
linux_list=$(on a "$bin/tevAdminTool" "${columns[@]}" "$admin")
windows_list=$(win_run w list tevAdminTool.exe "${columns[@]}" "$(win_path "$admin")" | tr -d '\r')
declare -A state_word=([live]=ALIVE [dead]=DEAD)
for h in a w; do
  for state in live dead; do
    expect "a's tevAdminTool lists $h's $state owner" "${state_word[$state]}" \
      "$(status_in "$linux_list" "$h-$state" "$h")"
    expect "w's tevAdminTool.exe lists $h's $state owner" "${state_word[$state]}" \
      "$(status_in "$windows_list" "$h-$state" "$h")"
  done
done

# release_by HOST: that host's tool releases the tree; prints its status.
release_by() {
  if [ "$1" = a ]; then
    on a "$bin/tevAdminTool" release "$admin" >"$work/release-a.out" 2>&1
  else
    win_run w release-w tevAdminTool.exe release "$(win_path "$admin")" >/dev/null
  fi
  echo $?
}
for tool in a w; do
  expect "host $tool's tool says live locks were left in place" 1 "$(release_by "$tool")"
  for h in a w; do
    [ -e "$admin/$h-live.orvlck" ] && left=yes || left=no
    expect "host $tool's release leaves $h's live lock" yes "$left"
    [ -e "$admin/$h-dead.orvlck" ] && left=yes || left=no
    expect "host $tool's release removes $h's dead lock" no "$left"
  done
  # Dead owners again, for the other tool.
  if [ "$tool" = a ]; then
    for h in a w; do hold_on "$h" "$h-dead"; end_on "$h" "$h-dead"; done
  fi
done
win_end admin-w-live

# ---- Whole-file locks of both builds on one file ----

# The Linux build takes a flock and an open-file-description lock, Wine keeps a Windows lock as
# an fcntl record lock: the second family meets Wine's. Every handle is open for reading and
# writing; each row is a holder and a request through the other build.

# A filelock_helper on a, driven through fifo $work/NAME.in (descriptor ${linux_input[NAME]}).
declare -A linux_input=() linux_job=()
linux_start() {  # linux_start NAME
  local fd
  : >"$work/$1.out"
  mkfifo "$work/$1.in"
  on a "$bin/filelock_helper" <"$work/$1.in" >"$work/$1.out" 2>&1 &
  linux_job[$1]=$!
  exec {fd}>"$work/$1.in"
  linux_input[$1]=$fd
  wait_line "$work/$1.out" '^ready' || missing "filelock_helper $1 says ready" "$work/$1.out"
}
linux_say() {  # linux_say NAME LINE: sends LINE and prints the answer
  local lines
  lines=$(wc -l <"$work/$1.out")
  echo "$2" >&"${linux_input[$1]}"
  local end=$((SECONDS + wait_bound))
  while ((SECONDS < end)) && [ "$(wc -l <"$work/$1.out")" -le "$lines" ]; do sleep 0.02; done
  sed -n "$((lines + 1))p" "$work/$1.out"
}
linux_end() {  # linux_end NAME
  local fd=${linux_input[$1]}
  echo exit >&"$fd"
  exec {fd}>&-
  wait_job "${linux_job[$1]}"
  rm -f "$work/$1.in"
}
# linux_file_lock NAME MODE: a new descriptor of the file on a, locked; prints the code.
linux_file_lock() {
  local fd
  fd=$(linux_say "$1" "open $(lock_file f1)" | sed -n 's/^fd //p')
  linux_say "$1" "$([ "$2" = shared ] && echo read || echo write) $fd" | cut -d' ' -f1
}
win_file_lock() {  # win_file_lock MODE: one whole-file lock request of a Windows process on w
  win_run w "file-$1" win32_helper.exe filelock "$(win_path "$(lock_file f1)")" "$1" |
    sed -n 's/^rc=//p'
}
while read -r holder held asked expected; do
  if [ "$holder" = windows ]; then
    win_start w file-holder win32_helper.exe filelock "$(win_path "$(lock_file f1)")" "$held"
    win_result file-holder
    holder_rc=$win_rc
    linux_start file-asker
    rc=$(linux_file_lock file-asker "$asked")
    linux_end file-asker
    win_end file-holder
  else
    linux_start file-holder
    holder_rc=$(linux_file_lock file-holder "$held")
    rc=$(win_file_lock "$asked")
    linux_end file-holder
  fi
  row="the $holder build's $held whole-file lock, then the other build's $asked one"
  expect "$row: the first is taken" 0 "$holder_rc"
  expect "$row: the second is $expected" "$expected" \
    "$([ "$rc" = 0 ] && echo granted || { [ "$rc" = 1 ] && echo refused || echo "rc $rc"; })"
done <<'ROWS'
windows exclusive shared refused
windows exclusive exclusive refused
windows shared exclusive refused
windows shared shared granted
linux exclusive shared refused
linux exclusive exclusive refused
linux shared exclusive refused
linux shared shared granted
ROWS

# ---- A Linux and a Windows request for one ended holder's lock, interleaved ----

# The Linux request is stopped by the fault shim at its exclusive lock on the stake, after it
# read the stake and judged its holder dead. The Windows request then takes the lock over by
# rewriting that very file, so the Linux one, let go, finds the same file under the same name:
# only the bytes tell it that the lock changed hands, and it must refuse. The other way round,
# a Linux request stopped before its rename, with the exclusive lock held, keeps the Windows
# one out until it has put its own stake in place.
shim=$build/$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")/libeditlock_fault_shim.so
[ -e "$shim" ] || { echo "FAIL: $shim is not built"; exit 1; }
declare -A paused_input=() paused_job=()
paused_hold() {  # paused_hold NAME PATH CALL: a Linux holder of PATH on a, stopped before CALL
  local name=$1 path=$2 call=$3 fd
  : >"$work/$name.out"
  mkfifo "$work/$name.in"
  # Under AddressSanitizer the shim comes before the sanitizer's runtime, which it then accepts.
  on a env LD_PRELOAD="$shim" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
    TEV_SHIM_PAUSE="$call" "$bin/multihost_helper" hold "$path" \
    <"$work/$name.in" >"$work/$name.out" 2>&1 &
  paused_job[$name]=$!
  exec {fd}>"$work/$name.in"
  paused_input[$name]=$fd
  wait_line "$work/$name.out" "^paused $call" ||
    missing "a's holder $name stops before $call" "$work/$name.out"
}
let_go() {  # let_go NAME: the stopped holder goes on; waits for its answer
  echo go >&"${paused_input[$1]}"
  wait_line "$work/$1.out" '^held\|^refused' || missing "a's holder $1 answers" "$work/$1.out"
}
dead_holder() {  # dead_holder HOST PATH: a holder of PATH on HOST, killed
  if [ "$1" = a ]; then
    hold_as a 0 "$2" "$work/dead-$1.out"
    kill_on a "$held_pid"
  else
    win_hold w "dead-$1" "$2"
    win_kill w "dead-$1" "$win_pid"
  fi
}
for dead in a w; do
  path=$(lock_file "rewritten-$dead")
  echo "data" >"$path"
  dead_holder "$dead" "$path"
  paused_hold "late-$dead" "$path" wrlock
  win_hold w "first-$dead" "$path"
  first_pid=$win_pid
  expect "with a's request stopped, w takes over $dead's ended holder's lock" 0 "$win_rc"
  let_go "late-$dead"
  expect "a's request, let go after the rewrite, is told the lock is taken" "refused rc 1" \
    "$(grep -m1 '^held\|^refused' "$work/late-$dead.out")"
  expect "the stake names w's holder" "hostw $first_pid" \
    "$(on a "$bin/multihost_helper" owner "$path" | field owner)"
  win_end "first-$dead"
done

path=$(lock_file renamed)
echo "data" >"$path"
dead_holder w "$path"
paused_hold early "$path" rename
expect "w is refused the lock while a's take-over holds it for its rename" 1 \
  "$(win_try renamed "$path")"
let_go early
a_pid=$(field held <"$work/early.out")
expect "a's take-over, let go, holds the lock" yes "$([ -n "$a_pid" ] && echo yes || echo no)"
expect "the stake names a's holder" "hosta $a_pid" \
  "$(on a "$bin/multihost_helper" owner "$path" | field owner)"
# Every Linux holder that got a lock here holds it until it is killed.
for name in "${!paused_input[@]}"; do
  pid=$(field held <"$work/$name.out")
  [ -n "$pid" ] && on a kill -KILL "$pid"
  fd=${paused_input[$name]}
  exec {fd}>&-
  wait_job "${paused_job[$name]}"
done

# ---- Summary ----

for name in "${!win_input[@]}"; do win_end "$name"; done
finish "Wine host w"
