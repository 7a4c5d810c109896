#!/usr/bin/env bash
# Hostile media files against the whole player: each file of make_files.py (a few bytes whose header
# claims gigabytes) is opened by the command a script would use, LoadBrush for the pictures and OpenMusic
# with PlayMusic for the sounds, under SDL's dummy video and audio drivers. A row gives the file, its
# size, how the run ended ("ok", or the start of the player's error message), its wall time and its
# peak resident set as /usr/bin/time reads it.
# Usage: bench/hostile_media/run.sh [build dir, default build/release] [player, default its QuillmerePlayer]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/release}"
player="${2:-$build/QuillmerePlayer}"
applet_tool="$build/tools/qmapplet/qmapplet"
[ -x "$applet_tool" ] || applet_tool="$here/../../build/ci/tools/qmapplet/qmapplet"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$here/make_files.py" "$work"

# applet file statements...: an applet whose main chunk runs the statements (qmasm lines), FILE standing
# for the file's path
applet() {
    local name="$1" file="$2"
    shift 2
    {
        printf '.function main\n.source "@%s.qws"\n' "$name"
        local line=0
        for s in "$@"; do
            line=$((line + 1))
            printf '.line %d\n%s\n' "$line" "${s//FILE/$file}"
        done
        printf 'GLOBAL_GET r0, "debugprint"\nLOADCONST r1, "ok"\nCALL r0, 2, 1\nRETURN r0, 1, 0\n.end\n'
    } >"$work/$name.qasm"
    "$applet_tool" --code "$work/$name.qasm" -o "$work/$name.qma"
}
load_brush='GLOBAL_GET r0, "loadbrush"
LOADNUM r1, 1, 0
LOADCONST r2, "FILE"
CALL r0, 3, 1'
open_music='GLOBAL_GET r0, "openmusic"
LOADNUM r1, 1, 0
LOADCONST r2, "FILE"
CALL r0, 3, 1'
play_music='GLOBAL_GET r0, "playmusic"
LOADNUM r1, 1, 0
CALL r0, 2, 1'

printf '%-16s %7s %-44s %9s %9s\n' file bytes result "wall s" "peak MB"
for f in wave_rate.wav float_ghz.wav huge.qoi broken.gif rle.bmp screen.gif; do
    case $f in
    *.wav) applet "${f%.*}" "$work/$f" "$open_music" "$play_music" ;;
    *) applet "${f%.*}" "$work/$f" "$load_brush" ;;
    esac
    set +e
    SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy /usr/bin/time -f '%e %M' -o "$work/time" \
        "$player" "$work/${f%.*}.qma" >"$work/out" 2>"$work/err"
    set -e
    result=$( (grep '^QuillmerePlayer: ' "$work/err" || echo "?") | tail -n 1 | sed 's/^QuillmerePlayer: //' | cut -c1-44)
    grep -q '^ok$' "$work/out" && result=ok
    read -r wall kb < <(tail -n 1 "$work/time")
    printf '%-16s %7d %-44s %9s %9.1f\n' "$f" "$(stat -c %s "$work/$f")" "$result" "$wall" "$(echo "$kb / 1024" | bc -l)"
done
