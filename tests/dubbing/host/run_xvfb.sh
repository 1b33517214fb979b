#!/bin/sh
# Runs the given command under an Xvfb of its own on a free display; the
# server is stopped by its pid. Exit 77 (skip) when Xvfb is missing.
command -v Xvfb >/dev/null 2>&1 || exit 77
fifo=$(mktemp -u)
mkfifo "$fifo" || exit 1
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$fifo" 2>/dev/null &
xvfb=$!
display=$(timeout 30 head -n1 "$fifo")
rm -f "$fifo"
if [ -z "$display" ]; then
  kill "$xvfb" 2>/dev/null
  exit 77
fi
# The test's world keeps this display (and no other).
DISPLAY=":$display" CASTDESK_TEST_DISPLAY=":$display" "$@"
rc=$?
kill "$xvfb"
wait "$xvfb" 2>/dev/null
exit $rc
