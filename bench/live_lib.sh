# SPDX-License-Identifier: BSD-3-Clause
# What bench's live scripts share; sourced by each of them (bash, set -euo
# pipefail), it does nothing until called:
#
#   live_begin NAME [--mount] ARG...   root check, then the script runs again
#                                      (with ARG...) in a private network
#                                      namespace; the temporary dir, traps
#   live_need TOOL...                  every tool is there, or the script ends
#   live_at_exit FUNCTION              run FUNCTION when the script ends
#   live_veth A B [OPTION...]          a veth pair, IPv6 off, up; gone at exit
#   live_counter DEV NAME              a device counter (rx_packets, ...)
#   live_cpus / live_pin               the CPUs this script may use; the
#                                      prefix that pins a sender (live_pin_cmd)
#   live_median [FORMAT]               the median of the words on stdin
#   live_bisect STEP FIRST STEPS DIV...  the highest rate at which STEP passes
#   live_result NAME FIELD...          a line for scripts
#
# Lines for scripts: the line's name, then the fields that say which row it
# is and the figures, each a word "key=value" with no blank in it; a line
# with a single figure may give it last as a bare word. "-": no figure.

live_name=
live_sysfs=0
live_tmp=
live_devices=()
live_exit_hooks=()

# live_begin NAME [--mount] ARG...: ends the script (status 0) where it does
# not run as root. Otherwise runs it again with ARG... in a network
# namespace of its own (its devices vanish with it), with --mount also a
# mount namespace of its own with this namespace's sysfs on /sys (then
# live_sysfs=1), and there sets lo up and makes $live_tmp, removed at exit.
live_begin() {
  live_name=$1
  shift
  local mount=()
  if [ "${1:-}" = --mount ]; then mount=(--mount --propagation private); shift; fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "$live_name: needs root (network namespace, veth devices, packet sockets); skipped"
    exit 0
  fi
  if [ "${PIO_LIVE_NETNS:-}" != "$live_name" ]; then
    PIO_LIVE_NETNS=$live_name exec unshare --net "${mount[@]}" bash "$0" "$@"
  fi
  if [ ${#mount[@]} -gt 0 ] && mount -t sysfs sysfs /sys 2>/dev/null; then live_sysfs=1; fi
  ip link set lo up
  live_tmp=$(mktemp -d "/tmp/pio_$live_name.XXXXXX")
  trap live_cleanup EXIT
  trap 'exit 130' INT TERM
}

live_need() {
  local t
  for t in "$@"; do
    command -v "$t" >/dev/null || { echo "$live_name: $t is missing"; exit 1; }
  done
}

live_at_exit() { live_exit_hooks+=("$1"); }

live_cleanup() {
  local f d
  for f in "${live_exit_hooks[@]}"; do "$f" || true; done
  for d in "${live_devices[@]}"; do ip link del "$d" 2>/dev/null || true; done
  [ -n "$live_tmp" ] && rm -rf "$live_tmp"
  return 0
}

# live_veth A B [OPTION...]: OPTION... (e.g. numrxqueues 4) apply to both ends.
live_veth() {
  local a=$1 b=$2 dev
  shift 2
  ip link add "$a" "$@" type veth peer name "$b" "$@"
  live_devices+=("$a")
  for dev in "$a" "$b"; do
    echo 1 >"/proc/sys/net/ipv6/conf/$dev/disable_ipv6"
    ip link set "$dev" up
  done
}

# live_counter DEV NAME: NAME one of rx_packets rx_dropped tx_packets
# tx_dropped. From this namespace's sysfs where live_begin mounted it, else
# from /proc/net/dev (which follows the network namespace; a sysfs mounted
# outside it shows the devices of another one).
live_counter() {
  if [ "$live_sysfs" = 1 ]; then cat "/sys/class/net/$1/statistics/$2"; return; fi
  local field
  case $2 in
    rx_packets) field=2 ;;
    rx_dropped) field=4 ;;
    tx_packets) field=10 ;;
    tx_dropped) field=12 ;;
    *) echo "$live_name: no counter $2 in /proc/net/dev" >&2; return 1 ;;
  esac
  awk -v dev="$1" -v i="$field" '{ sub(/^ +/, ""); n = index($0, ":")
    if (substr($0, 1, n - 1) == dev) { split(substr($0, n + 1), f, " "); print f[i] } }' /proc/net/dev
}

# live_settled_rx DEV: DEV's rx_packets once it has stopped moving (a
# bridge forwards what it still held after a step), 10 s at the most.
live_settled_rx() {
  local prev now
  prev=$(live_counter "$1" rx_packets)
  for _ in $(seq 50); do
    sleep 0.2
    now=$(live_counter "$1" rx_packets)
    [ "$now" = "$prev" ] && break
    prev=$now
  done
  echo "$prev"
}

# live_cpus: the CPUs this process may run on, in live_cpu_list.
live_cpus() {
  mapfile -t live_cpu_list < <(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr ',' '\n' |
    awk -F- '{ if (NF == 2) for (c = $1; c <= $2; c++) print c; else print $1 }')
}

# live_pin: the prefix in live_pin_cmd that runs a sender on the last CPU this
# process may use, where there are more than 6 (the back end binds its
# workers from the first ones on), else nothing.
live_pin() {
  live_cpus
  live_pin_cmd=()
  if [ "${#live_cpu_list[@]}" -gt 6 ] && command -v taskset >/dev/null; then
    live_pin_cmd=(taskset -c "${live_cpu_list[-1]}")
  fi
}

# The median of v[1..n], sorted in place; "-" for none. For awk programs.
LIVE_AWK_MEDIAN='function median(v, n,   i, j, t) {
  if (n == 0) return "-"
  for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
  return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}'

# live_median [FORMAT]: the median of the numbers on stdin (words; "-" is
# none), printed with FORMAT (printf; default %s), or "-".
live_median() {
  awk -v fmt="${1:-%s}" "$LIVE_AWK_MEDIAN"'
    { for (i = 1; i <= NF; i++) if ($i != "-") v[++n] = $i }
    END { m = median(v, n); if (m == "-") print m; else printf fmt "\n", m }'
}

# live_bisect STEP FIRST STEPS DIV...: the highest rate at which a step is
# loss-free. "STEP PPS" runs one step at PPS frames/s (0: as fast as the
# sender goes), sets live_reached to the rate the sender reached and returns
# 0 where nothing was lost. The first step asks FIRST: loss-free, and
# live_end=top. Otherwise the top (FIRST, or for 0 the rate reached) divided
# by each DIV in turn until a step passes (none: live_end=low, live_lo the
# last rate asked), then STEPS steps halve the span between the highest
# passing rate and the lowest failing one (live_end=bisected). live_best:
# the highest rate reached by a passing step (0: none).
live_bisect() {
  local step=$1 first=$2 steps=$3
  shift 3
  live_best=0 live_end=top
  if "$step" "$first"; then
    live_best=$live_reached
    return 0
  fi
  local hi=$first
  [ "$first" = 0 ] && hi=$live_reached
  local top=$hi div ok=0
  for div in "$@"; do
    live_lo=$((top / div))
    if "$step" "$live_lo"; then ok=1; live_best=$live_reached; break; fi
    hi=$live_lo
  done
  if [ "$ok" = 0 ]; then live_end=low; return 0; fi
  live_end=bisected
  local lo=$live_lo mid s
  for ((s = 0; s < steps; s++)); do
    mid=$(((lo + hi) / 2))
    if "$step" "$mid"; then
      lo=$mid
      [ "$live_reached" -gt "$live_best" ] && live_best=$live_reached
    else
      hi=$mid
    fi
  done
  return 0
}

# live_result NAME FIELD...: one line for scripts (blanks inside a field
# become "_").
live_result() {
  local out=$1 f
  shift
  for f in "$@"; do out+=" ${f//[[:space:]]/_}"; done
  echo "$out"
}
