#!/usr/bin/env bash
# Batch benchmark of velmaro-batch, measured side by side in one run:
#   A. 60 photo-like 3000 x 2000 JPEG files -> 800 pixels wide, Lanczos 3,
#      quality 90: velmaro-batch -j 1 against -j (all cores); against the
#      floor (djpeg of each source plus cjpeg of an 800 x 533 picture, over
#      the same cores); against vipsthumbnail -s 800 under xargs -P.
#   B. one 6000 x 4000 JPEG -> 1000 x 667, whole process, against djpeg plus
#      cjpeg of the same sizes.
#   C. the batch of A with EXIF blocks (exiftool): turning upright on, on
#      pictures that need no turn, and with --keep-metadata, against
#      --no-auto-orient (the batch as before those options); and the same
#      batch with every picture at orientation 6, turned against not turned.
#   Peak memory (maximum resident set) of the velmaro-batch runs.
# Each measurement is the best of ROUNDS rounds, the rounds interleaved so
# that a noisy machine slows all contenders alike. Ratios are what counts.
#
# With BEFORE=OTHER_BUILD_DIR, that build's velmaro-batch runs A (-j all
# cores) and B in the same rounds, for a before/after ratio.
#
# Usage: bench/batch_bench.sh [BUILD_DIR]   (environment: ROUNDS=3, FILES=60, BEFORE=)
# Needs: djpeg and cjpeg (libjpeg-turbo-progs), exiftool, GNU time; vips and
# vipsthumbnail (libvips-tools) make the inputs and are the comparison of A;
# without them ImageMagick makes the inputs and that comparison is left out.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
bin="$build/cli/velmaro-batch"
before="${BEFORE:+$BEFORE/cli/velmaro-batch}"
rounds="${ROUNDS:-3}"
files="${FILES:-60}"
cores="$(nproc)"

for tool in "$bin" ${before:+"$before"} djpeg cjpeg exiftool /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || { echo "batch_bench: missing $tool" >&2; exit 2; }
done
have_vips=1
command -v vips >/dev/null 2>&1 && command -v vipsthumbnail >/dev/null 2>&1 || have_vips=0
if [ "$have_vips" = 0 ]; then
  command -v convert >/dev/null 2>&1 || { echo "batch_bench: missing vips and ImageMagick's convert" >&2; exit 2; }
  echo "batch_bench: no vips: inputs made by ImageMagick, vipsthumbnail left out" >&2
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/velmaro-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src" "$work/big" "$work/out"

# A photo-like picture: blurred noise (texture) over broad colour waves and a
# horizontal gradient, written as a quality-90 JPEG.
make_photo() {  # width height seed output
  local w="$1" h="$2" seed="$3" out="$4" t
  if [ "$have_vips" = 0 ]; then
    convert -seed "$seed" -size "${w}x${h}" plasma:fractal -blur 0x1 -quality 90 "$out"
    return
  fi
  t="$(mktemp -d "$work/gen-XXXXXX")"
  vips gaussnoise "$t/n.v" "$w" "$h" --sigma 50 --mean 128 --seed "$seed"
  vips gaussblur "$t/n.v" "$t/b.v" 2
  vips sines "$t/s.v" "$w" "$h" --hfreq "2.$((seed % 9))" --vfreq 1.5
  vips linear "$t/s.v" "$t/sl.v" 60 0
  vips xyz "$t/xy.v" "$w" "$h"
  vips extract_band "$t/xy.v" "$t/x.v" 0
  vips linear "$t/x.v" "$t/xl.v" "$(echo "scale=6; 120 / $w" | bc)" 0
  vips add "$t/b.v" "$t/sl.v" "$t/t1.v"
  vips add "$t/t1.v" "$t/xl.v" "$t/r.v"
  vips subtract "$t/b.v" "$t/sl.v" "$t/g.v"
  vips linear "$t/b.v" "$t/bl.v" 0.8 20
  vips bandjoin "$t/r.v $t/g.v $t/bl.v" "$t/rgb.v"
  vips cast "$t/rgb.v" "$t/c.v" uchar
  vips copy "$t/c.v" "$out[Q=90]"
  rm -rf "$t"
}
export -f make_photo
export work have_vips

echo "Making $files inputs of 3000 x 2000 and one of 6000 x 4000 ..." >&2
seq 1 "$files" | xargs -P "$cores" -I{} bash -c 'make_photo 3000 2000 {} "$work/src/photo{}.jpg"'
make_photo 6000 4000 99 "$work/big/big.jpg"
# Pictures of the output sizes, for the cjpeg half of the floor.
if [ "$have_vips" = 1 ]; then
  vips resize "$work/src/photo1.jpg" "$work/small.v" 0.2668
  vips crop "$work/small.v" "$work/small.ppm" 0 0 800 533
  vips resize "$work/big/big.jpg" "$work/mid.v" 0.1668
  vips crop "$work/mid.v" "$work/mid.ppm" 0 0 1000 667
else
  convert "$work/src/photo1.jpg" -resize '800x533!' "$work/small.ppm"
  convert "$work/big/big.jpg" -resize '1000x667!' "$work/mid.ppm"
fi
# C: the same pictures with an EXIF block, upright (1) and to be turned (6).
mkdir -p "$work/exif1" "$work/exif6"
exiftool -q -n -Orientation=1 -Make=Bench -Model=Camera -o "$work/exif1/" "$work"/src/*.jpg
exiftool -q -n -Orientation=6 -Make=Bench -Model=Camera -o "$work/exif6/" "$work"/src/*.jpg

now() { date +%s.%N; }

declare -A best mem
record() {  # name seconds
  if [ -z "${best[$1]:-}" ] || [ "$(echo "$2 < ${best[$1]}" | bc)" = 1 ]; then best[$1]="$2"; fi
}
timed() {  # name command...
  local name="$1"; shift
  rm -rf "$work/out"; mkdir -p "$work/out"
  local t0 t1
  t0="$(now)"
  "$@"
  t1="$(now)"
  record "$name" "$(echo "$t1 - $t0" | bc)"
}
peak() {  # name program arguments... : maximum resident set in MB
  local name="$1"; shift
  rm -rf "$work/out"; mkdir -p "$work/out"
  /usr/bin/time -o "$work/time.txt" -f "%M" "$@" >/dev/null
  mem[$name]="$(( $(tail -1 "$work/time.txt") / 1024 ))"
}

batch_args() {  # jobs
  echo "$work"/src/*.jpg -o "$work/out" --format jpg --quality 90 --filter lanczos3 --size px:800 \
    --overwrite always --quiet -j "$1"
}
one_args() {
  echo "$work/big/big.jpg" -o "$work/out" --format jpg --quality 90 --filter lanczos3 --size px:1000 \
    --overwrite always --quiet
}
velmaro_batch() {  # jobs [program]
  # shellcheck disable=SC2046
  "${2:-$bin}" $(batch_args "$1")
}
floor_batch() {
  ls "$work"/src/*.jpg | xargs -P "$cores" -I{} sh -c "djpeg '{}' >/dev/null && cjpeg -quality 90 '$work/small.ppm' >/dev/null"
}
vips_batch() {
  ls "$work"/src/*.jpg | xargs -P "$cores" -n 1 vipsthumbnail -s 800 -o "$work/out/%s_v.jpg[Q=90]"
}
velmaro_collection() {  # folder options...
  local folder="$1"; shift
  "$bin" "$folder" -o "$work/out" --format jpg --quality 90 --filter lanczos3 --size px:800 \
    --overwrite always --quiet -j "$cores" "$@"
}
velmaro_one() {  # [program]
  # shellcheck disable=SC2046
  "${1:-$bin}" $(one_args)
}
floor_one() {
  djpeg "$work/big/big.jpg" >/dev/null && cjpeg -quality 90 "$work/mid.ppm" >/dev/null
}

for r in $(seq 1 "$rounds"); do
  echo "Round $r of $rounds ..." >&2
  timed velmaro_j1 velmaro_batch 1
  timed velmaro_jn velmaro_batch "$cores"
  timed floor floor_batch
  [ "$have_vips" = 1 ] && timed vips vips_batch
  timed one velmaro_one
  timed one_floor floor_one
  timed c_before velmaro_collection "$work/exif1" --no-auto-orient
  timed c_orient velmaro_collection "$work/exif1"
  timed c_meta velmaro_collection "$work/exif1" --keep-metadata
  timed c_six_kept velmaro_collection "$work/exif6" --no-auto-orient
  timed c_six_turned velmaro_collection "$work/exif6"
  if [ -n "$before" ]; then
    timed before_jn velmaro_batch "$cores" "$before"
    timed before_one velmaro_one "$before"
  fi
done
# shellcheck disable=SC2046
peak batch "$bin" $(batch_args "$cores")
# shellcheck disable=SC2046
peak batch_j1 "$bin" $(batch_args 1)
# shellcheck disable=SC2046
peak one "$bin" $(one_args)

ratio() { printf '%.2f' "$(echo "scale=4; $1 / $2" | bc)"; }
echo
echo "velmaro-batch benchmark, $cores cores, best of $rounds rounds (seconds)"
printf '  %-44s %8.3f\n' \
  "A: velmaro-batch -j 1 ($files files)" "${best[velmaro_j1]}" \
  "A: velmaro-batch -j $cores" "${best[velmaro_jn]}" \
  "A: floor, djpeg + cjpeg, xargs -P $cores" "${best[floor]}" \
  "A: vipsthumbnail -s 800, xargs -P $cores" "${best[vips]:-0}" \
  "B: velmaro-batch, one 6000 x 4000 file" "${best[one]}" \
  "B: djpeg + cjpeg of the same sizes" "${best[one_floor]}" \
  "C: EXIF batch, --no-auto-orient" "${best[c_before]}" \
  "C: EXIF batch, --auto-orient (no turn needed)" "${best[c_orient]}" \
  "C: EXIF batch, --keep-metadata" "${best[c_meta]}" \
  "C: orientation 6 batch, --no-auto-orient" "${best[c_six_kept]}" \
  "C: orientation 6 batch, turned upright" "${best[c_six_turned]}"
echo
speedup="$(ratio "${best[velmaro_j1]}" "${best[velmaro_jn]}")"
echo "A: -j $cores speed-up over -j 1:             $speedup x (aim >= $(echo "scale=1; 0.6 * $cores" | bc))"
echo "A: time against the floor:                 $(ratio "${best[velmaro_jn]}" "${best[floor]}") x (aim <= 1.35)"
[ "$have_vips" = 1 ] &&
  echo "A: files per second against vipsthumbnail: $(ratio "${best[vips]}" "${best[velmaro_jn]}") x (aim >= 3)"
echo "B: time against djpeg + cjpeg:             $(ratio "${best[one]}" "${best[one_floor]}") x (aim <= 1.15)"
echo "C: --auto-orient against before:          $(ratio "${best[c_orient]}" "${best[c_before]}") x (aim <= 1.03)"
echo "C: --keep-metadata against before:         $(ratio "${best[c_meta]}" "${best[c_before]}") x (aim <= 1.03)"
echo "C: turning orientation 6 against not:      $(ratio "${best[c_six_turned]}" "${best[c_six_kept]}") x"
if [ -n "$before" ]; then
  echo "A: -j $cores against the BEFORE build:        $(ratio "${best[velmaro_jn]}" "${best[before_jn]}") x (${best[before_jn]} s)"
  echo "B: against the BEFORE build:                $(ratio "${best[one]}" "${best[before_one]}") x (${best[before_one]} s)"
fi
echo "Peak memory: batch -j $cores ${mem[batch]} MB, batch -j 1 ${mem[batch_j1]} MB, one large file ${mem[one]} MB"
