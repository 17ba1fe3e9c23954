# shellcheck shell=bash
# The echo line sqlimport prints, spelled once for every test that checks it.
# Sourced by bash scripts; defines functions only.

# shell_quote VALUE: VALUE single-quoted the way the tool quotes it.
shell_quote() {
  local quote="'" escaped="'\\''"
  printf "'%s'" "${1//$quote/$escaped}"
}

# expected_echo_line OPTION_FD PORT HOST USER DATABASE PATH [decoded]
# The line for these values as the tool has them (lowered, trimmed); with
# "decoded", for a compressed script, which the client reads from the
# tool's pipe rather than from PATH.
# OPTION_FD is the descriptor the option file is named on; empty when the
# tool passes none and leaves a bare -p'' for the client to prompt; "none"
# when it passes neither (an empty password with no terminal).
expected_echo_line() {
  local line=mysql
  [ -z "$1" ] || [ "$1" = none ] || line+=" --defaults-extra-file=/dev/fd/$1"
  line+=" -P $(shell_quote "$2") -h $(shell_quote "$3") -u$(shell_quote "$4")"
  [ -n "$1" ] || line+=" -p''"
  printf '%s --database=%s' "$line" "$(shell_quote "$5")"
  [ "${7:-}" = decoded ] || printf ' < %s' "$(shell_quote "$6")"
}
