#!/usr/bin/env bash
# Renders each manual page as man(1) would and fails on any warning groff or man prints
# (unknown macros, bad escapes, lines it cannot break).
set -euo pipefail
status=0
for page in "$@"; do
  out=$(MANWIDTH=80 man -l --warnings=all -E UTF-8 "$page" 2>&1 >/dev/null) || { echo "$page: man failed"; status=1; }
  if [ -n "$out" ]; then echo "$page:"; echo "$out"; status=1; fi
  text=$(MANWIDTH=80 man -l -E UTF-8 "$page" 2>/dev/null)
  [ -n "$text" ] || { echo "$page: renders to nothing"; status=1; }
  if grep -q '@QUELMAR_VERSION@' <<<"$text"; then echo "$page: version not filled in"; status=1; fi
done
[ $status = 0 ] && echo "rendered $# pages without a warning"
exit $status
