# Shared by the stand-ins: records one call as a tab-separated line
# "<tool>\t<arg>\t<arg>..." in $FAKE_TOOLS_LOG (when set), and names the state
# directory $FAKE_TOOLS_STATE that holds what the real tool would print.
fake_record() {
  [ -n "$FAKE_TOOLS_LOG" ] || return 0
  {
    printf '%s' "$FAKE_TOOL_NAME"
    for a in "$@"; do printf '\t%s' "$a"; done
    printf '\n'
  } >>"$FAKE_TOOLS_LOG"
}
state=${FAKE_TOOLS_STATE:?FAKE_TOOLS_STATE is not set}
# A file name for a service name ("/" cannot appear in file names).
fake_key() {
  case "$1" in
    */*) printf '%s' "$1" | sed 's#/#%2F#g' ;;
    *) printf '%s' "$1" ;;
  esac
}
