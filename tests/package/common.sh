# shellcheck shell=bash
# Shared by the package tests: a missing tool skips the test (exit 77),
# or fails it under VELMARO_STRICT_TESTS=1 (CI), as the C++ tests do.
fail() { echo "FAIL: $*" >&2; exit 1; }

require_tool() {
  command -v "$1" >/dev/null 2>&1 && return 0
  if [ "${VELMARO_STRICT_TESTS:-0}" = 1 ]; then fail "$1 is not installed"; fi
  echo "SKIP: $1 is not installed"
  exit 77
}

# stage_install BUILD_DIR DEST: what the package holds, installed under
# DEST/usr as the package installs it.
stage_install() {
  DESTDIR="$2" cmake --install "$1" --prefix /usr >/dev/null
}
