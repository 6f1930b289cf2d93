#!/usr/bin/env bash
# Checks the settings page (packaging/man/quorvel-settings.5) against the
# code: every value of HKLM\SOFTWARE\Quorvel that a program reads or keeps
# has an entry on the page, and every entry names a value the code uses.
# The values the code uses: the configuration reader's and the settings
# readers' calls (foundation/src/config), any "kProduct, u"NAME"" and any
# regReadSettingInRange(u"NAME" in the sources (tests left out). The page's
# entries: the names in bold at the head of each entry (.TP, then .B lines)
# of its sections SETTINGS and VALUES THE PROGRAMS KEEP.
# Usage: scripts/settings-page-check.sh [SOURCE_DIR]
set -euo pipefail
src=$(cd "${1:-$(dirname "$0")/..}" && pwd)
page=$src/packaging/man/quorvel-settings.5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

{
  grep -hoE '\b(flag|dword|text|timeoutSeconds|machineDword|machineSwitch|machineString|optionalListenerPort)\(u"[A-Za-z0-9_]+"' \
    "$src/foundation/src/config/ConfigReader.cpp" "$src/foundation/src/config/Settings.cpp"
  grep -rhoE --include='*.cpp' --exclude-dir=tests 'kProduct, u"[A-Za-z0-9_]+"|regReadSettingInRange\(u"[A-Za-z0-9_]+"' \
    "$src/foundation" "$src/trans" "$src/libs" "$src/service" "$src/client" "$src/search" "$src/tools" "$src/monitors"
} | sed -E 's/.*u"([^"]+)"/\1/' | sort -u > "$work/code"

# The bold names after each .TP in the two sections; "\fB" inside a heading
# separates further names ("\fBA\fR, \fBB").
awk '
  /^\.SH / { on = ($0 ~ /^\.SH (SETTINGS|"?VALUES THE PROGRAMS KEEP"?)$/); next }
  on && /^\.TP/ { head = 1; next }
  on && head && /^\.B / {
    line = substr($0, 4)
    gsub(/\\f[RIP]/, "\n", line); gsub(/\\fB/, "\n", line)
    n = split(line, parts, "\n")
    for (i = 1; i <= n; i++) { p = parts[i]; gsub(/^[ ,]+|[ ,]+$/, "", p); if (p ~ /^[A-Za-z0-9_]+$/) print p }
    head = 0; next
  }
  { head = 0 }
' "$page" | sort -u > "$work/page"

status=0
if missing=$(comm -23 "$work/code" "$work/page") && [ -n "$missing" ]; then
  echo "settings-page-check: read by the code but not on $page:" >&2
  echo "$missing" | sed 's/^/  /' >&2
  status=1
fi
if extra=$(comm -13 "$work/code" "$work/page") && [ -n "$extra" ]; then
  echo "settings-page-check: on $page but not read by the code:" >&2
  echo "$extra" | sed 's/^/  /' >&2
  status=1
fi
[ $status -ne 0 ] || echo "settings-page-check: the page names the $(wc -l < "$work/code") values the code uses"
exit $status
