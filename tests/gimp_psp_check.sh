#!/usr/bin/env bash
# Has GIMP read the files of the test PSP writer and compares its pictures
# with this program's reader, so that a misreading the writer and the reader
# share shows up. Not run by CI (GIMP is large); needs a build with tests:
#   tests/gimp_psp_check.sh [BUILD_DIR]
# Prints one line per file (same / differs / GIMP could not read it) and
# exits 1 when any file differs or was not read.
set -euo pipefail
build="${1:-build}"
command -v gimp >/dev/null || { echo "gimp is not installed"; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
VELMARO_PSP_SAMPLES="$work" "$build/tests/test_psp" --gtest_filter=PspSamples.Write >/dev/null

batch=()
for f in "$work"/*.psp; do
  out="${f%.psp}.gimp.ppm"
  batch+=(-b "(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE \"$f\" \"$f\"))))
     (if (not (= (car (gimp-image-base-type image)) RGB)) (gimp-image-convert-rgb image))
     (let ((layer (car (gimp-image-flatten image))))
       (file-pnm-save RUN-NONINTERACTIVE image layer \"$out\" \"$out\" 1))
     (gimp-image-delete image))")
done
gimp -i -d -f "${batch[@]}" -b '(gimp-quit 0)' >"$work/gimp.log" 2>&1 || true

status=0
for f in "$work"/*.psp; do
  name=$(basename "$f" .psp)
  gimp_ppm="$work/$name.gimp.ppm"
  if [ ! -s "$gimp_ppm" ]; then
    echo "$name: GIMP could not read it"; status=1
  elif /usr/bin/python3 - "$work/$name.ppm" "$gimp_ppm" <<'PY'
import sys
def pixels(p):
    d = open(p, 'rb').read()
    fields, pos = [], 0
    while len(fields) < 4:  # magic, width, height, maximum
        while d[pos:pos + 1].isspace(): pos += 1
        if d[pos:pos + 1] == b'#':
            while d[pos:pos + 1] != b'\n': pos += 1
            continue
        start = pos
        while not d[pos:pos + 1].isspace(): pos += 1
        fields.append(d[start:pos])
    return fields[1:3], d[pos + 1:]
sys.exit(0 if pixels(sys.argv[1]) == pixels(sys.argv[2]) else 1)
PY
  then
    echo "$name: same"
  else
    echo "$name: differs"; status=1
  fi
done
exit $status
