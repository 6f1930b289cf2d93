# Shell functions the scripts share; sourced, never run.

# Microseconds since the epoch, in $now_us (no process started).
clock_us() { now_us=${EPOCHREALTIME//[!0-9]/}; }

# Waits up to $1 seconds by the clock for the command after it to succeed (its
# output is dropped); a try that began in time may end after them.
wait_for() {
  local seconds=$1 now_us end
  shift
  clock_us
  end=$((now_us + seconds * 1000000))
  while :; do
    "$@" >/dev/null 2>&1 && return 0
    clock_us
    [ "$now_us" -lt "$end" ] || break
    sleep 0.1
  done
  echo "timed out after ${seconds}s waiting for: $*" >&2
  return 1
}

# The local address of the socket listening on TCP port $1 ("0.0.0.0",
# "127.0.0.1", "::"); nothing when none listens.
listen_address() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p="$hex" '$4 == "0A" { split($2, a, ":"); if (a[2] == p) { print a[1]; exit } }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null |
    {
      read -r h || return 0
      case $h in
        00000000) echo 0.0.0.0 ;;
        00000000000000000000000000000000) echo "::" ;;
        00000000000000000000000001000000) echo "::1" ;;
        ????????) printf '%d.%d.%d.%d\n' "0x${h:6:2}" "0x${h:4:2}" "0x${h:2:2}" "0x${h:0:2}" ;;
        *) echo "$h" ;;
      esac
    }
}
listening() { [ -n "$(listen_address "$1")" ]; }

# True when any TCP socket (listening or connected) has $1 as its local port.
port_in_use() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p="$hex" '{ split($2, a, ":"); if (a[2] == p) { found = 1; exit } } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# A TCP port no socket uses now, below the range the system hands out to
# outgoing connections (one of those can take a port between the choice and
# the bind).
free_port() {
  local p low=32768 high
  read -r low high < /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  [ "$low" -gt 12000 ] || low=61000
  while :; do
    p=$((10000 + RANDOM % (low - 10000)))
    port_in_use "$p" || { echo "$p"; return; }
  done
}
