# Installs the Debian 12 packages the build and the tests need, when missing.
# Sourced by scripts/test and scripts/run. Uses apt-get as root, sudo otherwise.
velmaro_install_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# What building and running the program needs.
VELMARO_BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libjpeg62-turbo-dev zlib1g-dev
  fonts-liberation2 qt6-qpa-plugins qt6-translations-l10n
)
# What the tests and CI need besides: GoogleTest, Google Benchmark, clang for
# the sanitizer and fuzz builds, independent decoders used as oracles, and
# the Debian package's tools (dpkg-shlibdeps, lintian), readelf (binutils)
# for the programs' linked libraries, and the desktop's validators of the
# installed files (menu entry, AppStream data, man pages).
VELMARO_TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  libpng-dev libtiff-dev libgif-dev
  libjpeg-turbo-progs libtiff-tools pngcheck netpbm python3-pil imagemagick
  libimage-exiftool-perl locales
  xvfb xauth
  dpkg-dev lintian desktop-file-utils appstream man-db binutils
)
# What bench/batch_bench.sh needs besides (not installed by the scripts; the
# benchmarks are run by hand): vips and vipsthumbnail, for making its inputs
# and as the comparison, and GNU time for the peak memory.
VELMARO_BENCH_PACKAGES=(
  libvips-tools time
)
