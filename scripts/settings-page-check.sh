#!/usr/bin/env bash
# Checks the settings page that the build makes from the settings table
# (foundation/src/config/SettingsTable.h, tools/settingspage) against the
# code: every value of HKLM\SOFTWARE\Quorvel that a program reads or keeps
# has an entry on the page, every entry names a value the code uses, no
# program reads a setting past the table, and man reads the page without a
# warning.
# The values the code uses: the table's rows that a reader names
# (settings::id(u"NAME")), the values read or written by name under the
# product key, and the rows regReadConfig and the service object read in
# their loops. The page's entries: the names in bold at the head of each
# entry (.TP, then .B) of its sections SETTINGS, VALUES THE PROGRAMS KEEP and
# THE PORT MONITOR.
# Names are compared without case, as the registry reads them.
# Usage: scripts/settings-page-check.sh SOURCE_DIR PAGE
set -euo pipefail
src=$(cd "$1" && pwd)
page=$2
[ -f "$page" ] || { echo "settings-page-check: $page is not built (target quorvel_manpages)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dirs=("$src/foundation" "$src/trans" "$src/libs" "$src/service" "$src/client" "$src/search" "$src/tools" "$src/monitors")
key='(kProduct|kQuorvelKey|u"SOFTWARE\\\\Quorvel")'

# Reads past the table: a registry read of the product key by a literal name.
grep -rnoE --include='*.cpp' --exclude-dir=tests "regRead[A-Za-z0-9]*\(HKEY_LOCAL_MACHINE, (keys::)?$key, u\"[A-Za-z0-9_]+\"" \
  "${dirs[@]}" > "$work/past" || true

{
  grep -rhoE --include='*.cpp' --include='*.h' --exclude-dir=tests 'id\(u"[A-Za-z0-9_]+"\)' "${dirs[@]}"
  grep -rhoE --include='*.cpp' --exclude-dir=tests "$key, u\"[A-Za-z0-9_]+\"|regSetText\(u\"[A-Za-z0-9_]+\"" "${dirs[@]}"
  # Rows read in a loop by their reader.
  awk '/^    \{u"/ && /Reader::(Config|Service)/' "$src/foundation/src/config/SettingsTable.h"
} | grep -oE 'u"[A-Za-z0-9_]+"' | sed -E 's/u"([^"]+)"/\1/' | tr A-Z a-z | sort -u > "$work/code"

# The bold names after each .TP in the two sections; "\fB" inside a heading
# separates further names ("\fBA\fR, \fBB").
awk '
  /^\.SH / { on = ($0 ~ /^\.SH (SETTINGS|"?VALUES THE PROGRAMS KEEP"?|"?THE PORT MONITOR"?)$/); next }
  on && /^\.TP/ { head = 1; next }
  on && head && /^\.B / {
    line = substr($0, 4)
    gsub(/\\f[RIP]/, "\n", line); gsub(/\\fB/, "\n", line)
    n = split(line, parts, "\n")
    for (i = 1; i <= n; i++) { p = parts[i]; gsub(/^[ ,]+|[ ,]+$/, "", p); if (p ~ /^[A-Za-z0-9_]+$/) print p }
    head = 0; next
  }
  { head = 0 }
' "$page" | tr A-Z a-z | sort -u > "$work/page"

status=0
if [ -s "$work/past" ]; then
  echo "settings-page-check: settings read past the table (read them with client::settings):" >&2
  sed "s|^$src/|  |" "$work/past" >&2
  status=1
fi
if missing=$(comm -23 "$work/code" "$work/page") && [ -n "$missing" ]; then
  echo "settings-page-check: used by the code but not on $page:" >&2
  echo "$missing" | sed 's/^/  /' >&2
  status=1
fi
if extra=$(comm -13 "$work/code" "$work/page") && [ -n "$extra" ]; then
  echo "settings-page-check: on $page but not used by the code:" >&2
  echo "$extra" | sed 's/^/  /' >&2
  status=1
fi
if command -v man > /dev/null; then
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 > /dev/null) || true
  if [ -n "$warnings" ]; then
    echo "settings-page-check: man warns about $page:" >&2
    echo "$warnings" | sed 's/^/  /' >&2
    status=1
  fi
fi
[ $status -ne 0 ] || echo "settings-page-check: the page names the $(wc -l < "$work/code") values the code uses"
exit $status
