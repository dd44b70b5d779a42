#!/usr/bin/env bash
# Batch benchmark of velmaro-batch, measured side by side in one run:
#   A. 60 photo-like 3000 x 2000 JPEG files -> 800 pixels wide, Lanczos 3,
#      quality 90: velmaro-batch -j 1 against -j (all cores); against the
#      floor (djpeg of each source plus cjpeg of an 800 x 533 picture, over
#      the same cores); against vipsthumbnail -s 800 under xargs -P.
#   B. one 6000 x 4000 JPEG -> 1000 x 667, whole process, against djpeg plus
#      cjpeg of the same sizes.
#   Peak memory (maximum resident set) of the velmaro-batch runs.
# Each measurement is the best of ROUNDS rounds, the rounds interleaved so
# that a noisy machine slows all contenders alike. Ratios are what counts.
#
# With BEFORE=OTHER_BUILD_DIR, that build's velmaro-batch runs A (-j all
# cores) and B in the same rounds, for a before/after ratio.
#
# Usage: bench/batch_bench.sh [BUILD_DIR]   (environment: ROUNDS=3, FILES=60, BEFORE=)
# Needs: djpeg and cjpeg (libjpeg-turbo-progs), vips and vipsthumbnail
# (libvips-tools, used for making the inputs and as the comparison), GNU time.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
bin="$build/cli/velmaro-batch"
before="${BEFORE:+$BEFORE/cli/velmaro-batch}"
rounds="${ROUNDS:-3}"
files="${FILES:-60}"
cores="$(nproc)"

for tool in "$bin" ${before:+"$before"} djpeg cjpeg vips vipsthumbnail /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || { echo "batch_bench: missing $tool" >&2; exit 2; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/velmaro-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src" "$work/big" "$work/out"

# A photo-like picture: blurred noise (texture) over broad colour waves and a
# horizontal gradient, written as a quality-90 JPEG.
make_photo() {  # width height seed output
  local w="$1" h="$2" seed="$3" out="$4" t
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
export work

echo "Making $files inputs of 3000 x 2000 and one of 6000 x 4000 ..." >&2
seq 1 "$files" | xargs -P "$cores" -I{} bash -c 'make_photo 3000 2000 {} "$work/src/photo{}.jpg"'
make_photo 6000 4000 99 "$work/big/big.jpg"
# Pictures of the output sizes, for the cjpeg half of the floor.
vips resize "$work/src/photo1.jpg" "$work/small.v" 0.2668
vips crop "$work/small.v" "$work/small.ppm" 0 0 800 533
vips resize "$work/big/big.jpg" "$work/mid.v" 0.1668
vips crop "$work/mid.v" "$work/mid.ppm" 0 0 1000 667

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
  timed vips vips_batch
  timed one velmaro_one
  timed one_floor floor_one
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
  "A: vipsthumbnail -s 800, xargs -P $cores" "${best[vips]}" \
  "B: velmaro-batch, one 6000 x 4000 file" "${best[one]}" \
  "B: djpeg + cjpeg of the same sizes" "${best[one_floor]}"
echo
speedup="$(ratio "${best[velmaro_j1]}" "${best[velmaro_jn]}")"
echo "A: -j $cores speed-up over -j 1:             $speedup x (aim >= $(echo "scale=1; 0.6 * $cores" | bc))"
echo "A: time against the floor:                 $(ratio "${best[velmaro_jn]}" "${best[floor]}") x (aim <= 1.35)"
echo "A: files per second against vipsthumbnail: $(ratio "${best[vips]}" "${best[velmaro_jn]}") x (aim >= 3)"
echo "B: time against djpeg + cjpeg:             $(ratio "${best[one]}" "${best[one_floor]}") x (aim <= 1.15)"
if [ -n "$before" ]; then
  echo "A: -j $cores against the BEFORE build:        $(ratio "${best[velmaro_jn]}" "${best[before_jn]}") x (${best[before_jn]} s)"
  echo "B: against the BEFORE build:                $(ratio "${best[one]}" "${best[before_one]}") x (${best[before_one]} s)"
fi
echo "Peak memory: batch -j $cores ${mem[batch]} MB, batch -j 1 ${mem[batch_j1]} MB, one large file ${mem[one]} MB"
