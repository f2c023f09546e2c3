# SPDX-License-Identifier: MIT
# A GlusterFS volume shared by the test hosts of test_hosts.sh; sourced by the suites that run on
# it. One storage server has a network namespace of its own on the test bridge and runs glusterd
# there, in a private mount namespace whose /var/lib/glusterd, /var/log/glusterfs and /run are
# the run's own, so that several runs share the machine without meeting and nothing is left in
# the system's directories. Its one volume sits on a brick in the build tree. Every test host
# mounts the volume through its own glusterfs client, started in the host's namespaces, at the
# same path, $mounted, which is a different mount on every host; the suite itself has one more
# there (private_mounts gives the suite a mount namespace of its own first).
#
# Coherence between the mounts needs every cache off, on both sides. With GlusterFS's defaults
# what one mount wrote reads stale through another almost every time, and most Edit Lock gets
# fail with "Stale file handle". The volume drops the caching translators below; each client
# keeps no attributes, entries or negative entries and drops file data at every open. The client
# is started directly: `mount -t glusterfs` does not pass fopen-keep-cache=off on.
#
# Tear-down, registered as a clean-up step of test_hosts.sh, goes by process id and in order:
# unmount every client (SIGKILL for one that does not exit), stop and delete the volume, stop
# glusterd (and a brick process left), delete the server's namespace.

volume=tev
# A client that has heard nothing from the server for this long fails its calls with "Transport
# endpoint is not connected" (GlusterFS's default is 42 seconds).
storage_ping_timeout=4
storage_volume_options=(
  network.ping-timeout "$storage_ping_timeout"
  performance.stat-prefetch off performance.quick-read off performance.open-behind off
  performance.write-behind off performance.io-cache off performance.read-ahead off
  performance.readdir-ahead off
)
client_options=(--attribute-timeout=0 --entry-timeout=0 --negative-timeout=0
                --fopen-keep-cache=off)
glusterd_pid=""
brick_pid=""
declare -A client_job=()

# Runs the suite again in a mount namespace of its own (private_mounts "$@", before anything
# else), so that its own mount of the volume is seen nowhere else.
private_mounts() {
  [ -n "${TEV_PRIVATE_MOUNTS:-}" ] && return 0
  if ! unshare -m --propagation private true 2>/dev/null; then
    echo "*** SKIPPED: the $suite did not run: no mount namespace can be made here ***" >&2
    exit 77
  fi
  exec unshare -m --propagation private env TEV_PRIVATE_MOUNTS=1 bash "$0" "$@"
}

storage_cli() {
  nsenter --target "$glusterd_pid" --mount --net -- \
    gluster --mode=script --log-file="$storage_dir/log/cli.log" "$@"
}

# True once process $1 is gone (a zombie counts as gone), waiting up to $2 seconds.
wait_gone() {
  local pid=$1 state
  for _ in $(seq $(($2 * 20))); do
    state=$(sed -n 's/^[0-9]* ([^)]*) \(.\).*/\1/p' "/proc/$pid/stat" 2>/dev/null)
    [ -z "$state" ] || [ "$state" = Z ] && return 0
    sleep 0.05
  done
  return 1
}

# The server, glusterd and the volume, started; skips where FUSE or GlusterFS is missing.
start_storage() {
  [ -c /dev/fuse ] || skip "/dev/fuse is missing: GlusterFS mounts through FUSE"
  { : <>/dev/fuse; } 2>/dev/null || skip "/dev/fuse cannot be opened: GlusterFS mounts through FUSE"
  for tool in glusterd glusterfs gluster; do
    command -v "$tool" >/dev/null ||
      skip "$tool is missing (the test command installs glusterfs-server and glusterfs-client)"
  done
  storage_dir=$(mktemp -d "$build/tev-gluster-XXXXXX")
  mkdir -p "$storage_dir/brick" "$storage_dir/lib" "$storage_dir/log" "$storage_dir/run"
  mounted="$work/mnt"
  mkdir -p "$mounted"
  cleanup_steps+=(stop_storage)
  server="$net.10"
  ip netns add "${tag}srv" && plug "${tag}srv" "$server" ||
    skip "the storage server's namespace cannot be made"
  ip netns exec "${tag}srv" unshare -m --propagation private sh -c '
    mount -t tmpfs tmpfs /run && mkdir /run/gluster &&
    mount --bind "$1/run" /run/gluster && mount --bind "$1/lib" /var/lib/glusterd &&
    mount --bind "$1/log" /var/log/glusterfs &&
    exec glusterd -N --log-file="$1/log/glusterd.log"' sh "$storage_dir" \
    </dev/null >"$work/glusterd.out" 2>&1 &
  glusterd_pid=$!
  local answered=no end=$((SECONDS + wait_bound))
  while ((SECONDS < end)); do
    # Until the job is glusterd, it is not yet in the server's mount namespace.
    [ "$(cat "/proc/$glusterd_pid/comm" 2>/dev/null)" = glusterd ] &&
      storage_cli volume list >/dev/null 2>&1 && { answered=yes; break; }
    sleep 0.05
  done
  [ "$answered" = yes ] || storage_failed "glusterd does not answer"
  storage_cli volume create "$volume" "$server:$storage_dir/brick" force >/dev/null ||
    storage_failed "the volume cannot be created"
  local i
  for ((i = 0; i < ${#storage_volume_options[@]}; i += 2)); do
    storage_cli volume set "$volume" "${storage_volume_options[@]:i:2}" >/dev/null ||
      storage_failed "the volume refuses ${storage_volume_options[i]}"
  done
  storage_cli volume start "$volume" >/dev/null || storage_failed "the volume does not start"
  brick_pid=$(cat "$storage_dir"/run/vols/"$volume"/*.pid 2>/dev/null | head -1)
}

storage_failed() {
  echo "FAIL: GlusterFS set-up: $*"
  for f in "$work/glusterd.out" "$storage_dir"/log/*.log "$storage_dir"/client-*.log; do
    [ -s "$f" ] && { echo "--- $f"; tail -20 "$f"; }
  done
  exit 1
}

# Waits (bounded) until the command "$@" finds the volume mounted at $mounted.
wait_mounted() {
  local end=$((SECONDS + wait_bound))
  while ((SECONDS < end)); do
    "$@" mountpoint -q "$mounted" && "$@" stat -f "$mounted" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  return 1
}

# Mounts the volume on host $1, through a client of its own in the host's namespaces.
mount_storage() {
  local h=$1
  on "$h" glusterfs -N --volfile-server="$server" --volfile-id="$volume" "${client_options[@]}" \
    --log-file="$storage_dir/client-$h.log" "$mounted" </dev/null >"$work/client-$h.out" 2>&1 &
  client_job[$h]=$!
  wait_mounted on "$h" || storage_failed "host $h cannot mount the volume"
}

# Mounts the volume for the suite itself, through a client in the server's network namespace.
mount_storage_here() {
  nsenter --net="/run/netns/${tag}srv" glusterfs -N --volfile-server="$server" \
    --volfile-id="$volume" "${client_options[@]}" --log-file="$storage_dir/client-here.log" \
    "$mounted" </dev/null >"$work/client-here.out" 2>&1 &
  client_job[here]=$!
  wait_mounted env || storage_failed "the suite cannot mount the volume"
}

# Cuts the server off the bridge (every packet through its eth0 dropped), and heals the cut.
# The suite's own client reaches the server over its loopback and keeps working.
cut_storage() {
  ip netns exec "${tag}srv" nft -f - <<EOF
table inet tevcut {
  chain in { type filter hook input priority -10; policy accept; iifname "eth0" drop; }
  chain out { type filter hook output priority -10; policy accept; oifname "eth0" drop; }
}
EOF
}
heal_storage() { ip netns exec "${tag}srv" nft delete table inet tevcut; }

stop_client() {
  local h=$1 job=${client_job[$1]} client
  if [ "$h" = here ]; then
    client=$job
    umount "$mounted" 2>/dev/null
  else
    # The job is nsenter, which waits for the client it started in the host's PID namespace.
    client=$(pgrep -P "$job" | head -1)
    on "$h" umount "$mounted" 2>/dev/null
  fi
  if ! wait_gone "$job" 10; then
    echo "note: the glusterfs client of $h did not exit after its unmount: SIGKILL"
    [ -n "$client" ] && kill -KILL "$client" 2>/dev/null
    kill -KILL "$job" 2>/dev/null
    wait_gone "$job" 5
  fi
}

stop_storage() {
  local h
  for h in "${!client_job[@]}"; do stop_client "$h"; done
  client_job=()
  if [ -n "$glusterd_pid" ]; then
    [ -n "$brick_pid" ] || brick_pid=$(cat "$storage_dir"/run/vols/"$volume"/*.pid 2>/dev/null)
    storage_cli volume stop "$volume" >/dev/null 2>&1
    storage_cli volume delete "$volume" >/dev/null 2>&1
    kill -TERM "$glusterd_pid" 2>/dev/null
    wait_gone "$glusterd_pid" 10 || kill -KILL "$glusterd_pid" 2>/dev/null
    if [ -n "$brick_pid" ] && ! wait_gone "$brick_pid" 5; then
      echo "note: the brick process outlived its volume: SIGKILL"
      kill -KILL "$brick_pid" 2>/dev/null
    fi
    glusterd_pid=""
  fi
  ip netns del "${tag}srv" 2>/dev/null
  [ -n "${storage_dir:-}" ] && rm -rf "$storage_dir"
}
