# Sourced by the run and test commands: gives this shell an X display and
# private D-Bus session and system buses when it has none, and tears them down
# on exit. Nothing here touches the user's own session.

velmor_env_dir=$(mktemp -d "${TMPDIR:-/tmp}/velmor-env.XXXXXX")
velmor_env_pids=()

velmor_env_cleanup() {
  for pid in "${velmor_env_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$velmor_env_dir"
}
trap velmor_env_cleanup EXIT

velmor_start_xvfb() {
  exec 5>"$velmor_env_dir/display"
  # A session of its own: Ctrl-C in the terminal must not take the display
  # away from the program before the program has stopped.
  setsid Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp -noreset >"$velmor_env_dir/xvfb.log" 2>&1 &
  velmor_env_pids+=($!)
  # A loaded machine (many desktop tests starting at once) can take a while.
  for _ in $(seq 1 300); do
    [ -s "$velmor_env_dir/display" ] && break
    sleep 0.1
  done
  exec 5>&-
  DISPLAY=":$(head -n1 "$velmor_env_dir/display")"
  export DISPLAY
  unset WAYLAND_DISPLAY
}

velmor_start_bus() {  # starts a private bus named $1; sets velmor_bus_address
  # Runs in this shell (not a command substitution) so that the daemon's pid
  # is recorded and the bus is ended on exit.
  setsid dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 \
    --address="unix:path=$velmor_env_dir/$1" >"$velmor_env_dir/$1.out"
  velmor_env_pids+=("$(sed -n 2p "$velmor_env_dir/$1.out")")
  velmor_bus_address=$(sed -n 1p "$velmor_env_dir/$1.out")
}

if [ -z "${DISPLAY:-}" ] || [ "${VELMOR_PRIVATE_DISPLAY:-0}" = 1 ]; then
  velmor_start_xvfb
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || [ "${VELMOR_PRIVATE_DISPLAY:-0}" = 1 ]; then
  velmor_start_bus session
  export DBUS_SESSION_BUS_ADDRESS="$velmor_bus_address"
  velmor_start_bus system
  export DBUS_SYSTEM_BUS_ADDRESS="$velmor_bus_address"
fi
# WebKit's sandbox needs user namespaces that CI containers may not offer.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export WEBKIT_DISABLE_COMPOSITING_MODE=1
export NO_AT_BRIDGE=1
