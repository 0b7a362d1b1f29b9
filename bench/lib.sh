# shellcheck shell=bash disable=SC2034,SC2154  # sourced: root and build come from the caller, the rest is for it
# The shared parts of the load benchmarks (bench/server/run-server-bench, bench/protocol/run-ping-bench);
# sourced, not run. The caller sets root (the checkout) and build (the build directory) first.
#
#   bench_prepare                   node modules of the reference server, velm and velm_load built
#   bench_workdir PREFIX            a private temporary directory in $work, removed on exit together with
#                                   every process started here (kept when VELM_BENCH_KEEP=1)
#   wait_for FILE PATTERN           prints the first capture of the sed PATTERN in FILE (waits up to 120 s)
#   bench_start_agent [BIN [DIR]]   the agent (BIN, default $build/velm) in a private environment in DIR
#                                   (default $work): sets agent_pid, agent_port, agent_data; the sites in
#                                   $bench_sites (host:port words) are allowed beside localhost:8000, and
#                                   $bench_print_server is its print server (default: none)
#   bench_start_reference SPOOLDIR  bench/server/ws-reference.js with a certificate of the agent's kind
#                                   (RSA 2048): sets ref_pid, ref_port
#   rss PID                         the process's VmRSS in KiB

load=$build/bench/server/velm_load
bench_pids=()

bench_prepare() {
  "$root/scripts/install-node-modules"
  [ -f "$build/build.ninja" ] || "$root/scripts/build" >/dev/null
  cmake --build "$build" --target velm velm_load >/dev/null
}

bench_cleanup() {
  local p
  for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${VELM_BENCH_KEEP:-0}" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}

bench_workdir() {
  work=$(mktemp -d "/tmp/$1-XXXXXX")
  trap bench_cleanup EXIT
}

wait_for() {
  local v
  for _ in $(seq 1200); do
    if v=$(sed -n "s/$2/\1/p" "$1" 2>/dev/null | head -1) && [ -n "$v" ]; then echo "$v"; return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1" >&2; cat "$1" >&2; return 1
}

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# The agent gets its own data, installation and runtime directories and touches no trust store and no print
# server unless $bench_print_server names one (by default its print server address is a socket that does not
# exist). Optional arguments: the agent binary
# (default $build/velm) and the directory for its private locations (default $work), so that two agents
# (a before and an after build) can run side by side. Sets agent_pid, agent_port and agent_data (its data
# folder, where the allow list is).
bench_start_agent() {
  local bin=${1:-$build/velm} dir=${2:-$work}
  mkdir -p "$dir"/{home,appdata,runtime,install}
  chmod 700 "$dir"/{home,appdata,runtime,install}
  printf '<CONFIG InstallationDir="%s" VaultPassword="bench-vault-password"/>\n' "$dir/install" \
    > "$dir/machine.config"
  local agent_env=(HOME="$dir/home" LOCALAPPDATA="$dir/appdata" XDG_RUNTIME_DIR="$dir/runtime"
                   VELM_MACHINE_CONFIG="$dir/machine.config" VELM_SYSTEM_TRUST_ROOT="$dir/system-trust"
                   VELM_FIREFOX_POLICY_FILE="$dir/firefox/policies.json" VELM_ELEVATE_COMMAND=/bin/false
                   CUPS_SERVER="${bench_print_server:-$dir/no-print-server.sock}")
  # A port chosen by the system, stored through the agent's own option; the load client's site allowed.
  env "${agent_env[@]}" "$bin" --Port=0 >/dev/null
  agent_data=$(dirname "$(find "$dir/appdata" -name '*.config' | head -1)")
  # shellcheck disable=SC2086  # one site a word
  printf '%s\r\n' localhost:8000 ${bench_sites:-} > "$agent_data/allow_list"
  env "${agent_env[@]}" "$bin" > "$dir/agent.out" 2>&1 &
  agent_pid=$!
  bench_pids+=("$agent_pid")
  agent_port=$(wait_for "$dir/agent.out" '.*WebSocket server running on \([0-9]*\) .*')
}

bench_start_reference() {
  mkdir -p "$1"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout "$work/ref.key" \
    -out "$work/ref.crt" 2>/dev/null
  NODE_PATH="$root/tests/server/web/node_modules" node "$root/bench/server/ws-reference.js" \
    "$work/ref.key" "$work/ref.crt" "$1" > "$work/ref.out" 2>&1 &
  ref_pid=$!
  bench_pids+=("$ref_pid")
  ref_port=$(wait_for "$work/ref.out" 'listening \([0-9]*\)')
}
