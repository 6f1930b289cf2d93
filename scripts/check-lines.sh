#!/usr/bin/env bash
# Checks that no line of the tree's C++ sources is longer than the column
# limit of .clang-format (120). Prints each long line as FILE:LINE and exits 1
# when there is one.
#
# Usage: check-lines.sh [--fix] [root]
#   --fix: reformats only the long lines with clang-format (a developer's
#   step; the check itself needs perl, and git where the tree is a clone).
set -euo pipefail
fix=0
if [ "${1:-}" = "--fix" ]; then fix=1; shift; fi
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"
limit=120
if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.hpp' '*.c')
else
    mapfile -t files < <(find . -path './build*' -prune -o -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.c' \) -print)
fi
if [ "$fix" = 1 ]; then
    for f in "${files[@]}"; do
        args=$(perl -CSD -ne 'chomp; printf " --lines=%d:%d", $., $. if length($_) > '$limit "$f")
        [ -z "$args" ] || clang-format -i $args "$f"
    done
fi
# Columns are characters, as clang-format counts them.
long=$(perl -CSD -ne 'chomp; print "$ARGV:$.\n" if length($_) > '$limit'; close ARGV if eof' "${files[@]}")
if [ -n "$long" ]; then
    echo "$long"
    echo "check-lines: the lines above are longer than $limit columns (scripts/check-lines.sh --fix reformats them)" >&2
    exit 1
fi
echo "check-lines: no line is longer than $limit columns"
