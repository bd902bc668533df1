# Shared by the privileged helpers of the screen agent; sourced, never run. The helpers run as root
# through sudo, so everything here treats arguments and standard input as hostile.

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
