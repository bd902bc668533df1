# Shared by the privileged helpers of the screen agent; sourced, never run. The helpers run as root
# through sudo, so everything here treats arguments and standard input as hostile.

# The agent's unit has UMask=0027; files that apt, dpkg or a helper create as root must get the
# system's usual modes instead.
umask 022

# die writes the failure the way the agent reads it ("error: <message>" on standard error) and exits.
die() {
  printf 'error: %s\n' "$*" >&2
  exit 1
}

# ROOT moves every path a helper touches under a scratch tree for tests, but only when the helper was
# not started through sudo: a caller of sudo must never choose which files a root program touches.
ROOT=""
if [ -z "${SUDO_USER:-}" ] && [ -n "${ZENTROVA_TEST_ROOT:-}" ]; then
  ROOT=$ZENTROVA_TEST_ROOT
fi

# The agent ends a call that runs too long with SIGTERM to sudo, which passes it on to this process
# only; bash would not even act on it while a tool runs in the foreground. So each helper runs in a
# process group of its own under a small supervisor (this same script, first part): on TERM, INT or
# HUP the supervisor ends the whole group, and when the helper is done it kills whatever the helper
# left behind. Nothing a helper starts outlives the call.
supervise() {
  exec 3<&0
  ZENTROVA_HELPER_GROUP=1 setsid "$0" "$@" <&3 3<&- &
  local child=$! rc=0 ending=0
  exec 3<&-
  trap 'ending=1; kill -TERM -- "-$child" 2>/dev/null' TERM INT HUP
  while :; do
    wait "$child" && rc=0 || rc=$?
    kill -0 "$child" 2>/dev/null || break
    if [ "$ending" = 1 ]; then
      # Asked to end: a few seconds for the tools to go on their own, then no more waiting.
      for _ in 1 2 3 4 5 6 7 8 9 10; do
        kill -0 "$child" 2>/dev/null || break
        sleep 0.3
      done
      break
    fi
  done
  kill -KILL -- "-$child" 2>/dev/null || true
  [ "$ending" = 1 ] && exit 143
  exit "$rc"
}
if [ -z "${ZENTROVA_HELPER_GROUP:-}" ]; then
  supervise "$@"
fi
# In the group, a TERM still runs the helper's clean-up (its EXIT trap) once the tool has gone.
trap 'exit 143' TERM INT HUP

# limited runs a long tool (apt) under a time limit of its own, below the agent's time-out for the
# verb, so that the helper can still report what happened. The tool stays in the helper's group.
limited() {
  local seconds=$1
  shift
  timeout --foreground --kill-after=30 "$seconds" "$@"
}

# read_secret_line reads exactly one line of standard input (the agent sends secrets there, never on a
# command line) without interpreting backslashes; the line feed is dropped.
read_secret_line() {
  IFS= read -r line || [ -n "${line:-}" ] || line=""
  printf '%s' "$line"
}

# has_control_chars succeeds when the text holds a byte below 0x20 or DEL.
has_control_chars() {
  case $1 in
    *[[:cntrl:]]*) return 0 ;;
  esac
  return 1
}

# tsv_field makes a value safe for one field of a tab-separated answer line.
tsv_field() {
  printf '%s' "$1" | tr '\t\r\n' '   '
}

# root_owned succeeds for a regular file (not a link) that only root may change: settings that steer
# a root helper must not come from a file the agent's user could write.
root_owned() {
  [ -f "$1" ] && [ ! -L "$1" ] || return 1
  local owner mode
  read -r owner mode < <(stat -c '%u %a' -- "$1") || return 1
  [ "$owner" = 0 ] || [ -n "$ROOT" ] || return 1
  [ $((8#$mode & 8#022)) = 0 ]
}

# config_value prints the last value of KEY (a ZTV_ prefix allowed, quotes removed) in the agent's
# configuration files that only root may change, in the order the agent reads them.
config_value() {
  local key=$1 file value=""
  for file in "$ROOT/etc/zentrova/agent.conf" "$ROOT/boot/firmware/zentrova.conf" "$ROOT/boot/zentrova.conf"; do
    root_owned "$file" || continue
    local found
    found=$(sed -n -E "s/^[[:space:]]*(ZTV_)?$key[[:space:]]*=[[:space:]]*(.*[^[:space:]])?[[:space:]]*\$/\\2/p" "$file" | tail -n1)
    if [ -n "$found" ]; then
      found=${found%\"}; found=${found#\"}; found=${found%\'}; found=${found#\'}
      value=$found
    fi
  done
  printf '%s' "$value"
}
