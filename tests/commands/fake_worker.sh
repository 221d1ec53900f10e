#!/bin/sh
# Stands in for brantel: records its command line, reports that it started, holds while the
# test keeps a "hold" file, then prints the test's prepared lines and ends with status 0.
dir="$CORVANE_FAKE_WORKER_DIR"
[ -n "$dir" ] || exit 3
printf '%s\n' "$@" > "$dir/args.$$"
echo '{"type":"log","message":"started","level":"info","time":"t"}'
while [ -e "$dir/hold" ]; do sleep 0.05; done
if [ -f "$dir/lines" ]; then cat "$dir/lines"; fi
exit 0
