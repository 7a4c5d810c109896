#!/usr/bin/env bash
# Whole-player run on a hostile font collection: a 64 KB '.ttc' in the "Fonts" folder beside the applet,
# whose one member lists 4,000 tables that each cover the whole file, opened with
# SetFont("Evil", 12, {engine = 4}). The member is copied out to a temporary file for FreeType, so a
# directory that repeats the file makes that copy grow with the count of its entries. Prints SetFont's
# error code, the player's peak resident memory and the bytes it wrote into its temporary folder (the
# copy is deleted again when the open fails, so the writes are counted as they happen, with strace).
# Usage: bench/hostile_fonts/run.sh [player, default build/release/QuillmerePlayer] [qmapplet] [tables]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
player="$(realpath "${1:-$here/../../build/release/QuillmerePlayer}")"
applet_tool="${2:-$(dirname "$player")/tools/qmapplet/qmapplet}"
tables="${3:-4000}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy
mkdir "$work/Fonts" "$work/tmp"
python3 "$here/make_ttc.py" "$work/Fonts/evil.ttc" "$tables"
"$applet_tool" --code "$here/setfont.qasm" -o "$work/setfont.qma"
cd "$work"

out=$(/usr/bin/time -f '%M' -o "$work/rss" "$player" -QUIET -TEMPDIR "$work/tmp" "$work/setfont.qma" 2>&1 || true)
# every write(2) into a file of the temporary folder, by its return value
strace -f -y -qq -e trace=write,pwrite64,writev -e signal=none -o "$work/trace" \
    "$player" -QUIET -TEMPDIR "$work/tmp" "$work/setfont.qma" >/dev/null 2>&1 || true
written=$(awk -v dir="<$work/tmp/" 'index($0, dir) { n = $NF; if (n > 0) sum += n } END { printf "%d", sum }' \
    "$work/trace")
left=$(find "$work/tmp" -type f | wc -l)
printf '%-28s %s\n' "collection" "$(stat -c %s "$work/Fonts/evil.ttc") bytes, $tables tables"
printf '%-28s %s\n' "SetFont result" "${out:-<none>}"
printf '%-28s %s KB\n' "peak RSS" "$(tail -n 1 "$work/rss")"
printf '%-28s %s\n' "bytes written to temp folder" "$written"
printf '%-28s %s\n' "files left in temp folder" "$left"
