#!/usr/bin/env bash
# Draws the pictures of the windows desktop users meet (the tray program's
# menu and dialogs, the search program's windows, the printer properties
# window) into packaging/pictures/:
# offscreen, on a 1024x768 screen, in the Fusion style with DejaVu Sans 10 pt,
# filled as the fake print server fills them. README.md shows some of them,
# the manual pages QuorvelClient(1) and QuorvelSearch(1) name them, the
# package installs them into /usr/share/doc/quorvel/pictures/, and the tests
# client_dialog_pictures_current, search_dialog_pictures_current and
# printui_dialog_pictures_current fail
# while they differ from the windows as drawn now: run this after changing a
# window or one of its texts, and commit the pictures.
# Usage: scripts/dialog-pictures.sh [BUILD_DIR] [--all]
#   --all: also the windows at 200 % and with the longest texts, into
#          BUILD_DIR/dialog-pictures/ (to look at; not kept).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build
all=0
for arg in "$@"; do
  case $arg in
    --all) all=1 ;;
    -*) echo "usage: $0 [BUILD_DIR] [--all]" >&2; exit 2 ;;
    *) build=$arg ;;
  esac
done
bash "$here/scripts/build.sh" "$build" --target client_dialog_pictures --target search_dialog_pictures \
  --target printui_dialog_pictures
programs=("$build/client/dialogs/client_dialog_pictures" "$build/search/app/search_dialog_pictures"
  "$build/service/queues/drivers/printui_dialog_pictures")
out=$here/packaging/pictures
rm -f "$out"/*.png
for program in "${programs[@]}"; do "$program" "$out"; done
if [ "$all" = 1 ]; then
  for program in "${programs[@]}"; do
    QT_SCALE_FACTOR=2 "$program" "$build/dialog-pictures/200"
    "$program" --longest "$build/dialog-pictures/longest"
    QT_SCALE_FACTOR=2 "$program" --longest "$build/dialog-pictures/longest-200"
  done
fi
echo "dialog-pictures: $(ls "$out"/*.png | wc -l) pictures in $out ($(du -ch "$out"/*.png | tail -1 | cut -f1))"
