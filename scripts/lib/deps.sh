# Debian packages the build, the tests and the demo need; installs the missing ones.
# Sourced by scripts/test and scripts/demo.

# What building the library, the tool (with its gateway) and the server takes: enough for the demo.
HALVIC_BUILD_PACKAGES=(
  g++ cmake ninja-build pkg-config
  googletest libgtest-dev libbenchmark-dev
  libasio-dev libcli11-dev libssl-dev libboost-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
)

# What the suites add: clang for the fuzzers and sanitizer runtimes, the Windows cross build and
# Wine; the GStreamer plugin's build and the demuxers, parsers and decoders of its pipelines;
# the programs the gateway's tests drive (curl, ffmpeg, which also makes the test films,
# chromium over DevTools, and nginx as a cache in front of it); Debian's PyAV for the Python
# package's tests; nftables for the dead-link test's dropped packets.
HALVIC_TEST_PACKAGES=(
  clang libclang-rt-14-dev
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686
  wine wine32:i386
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  curl ffmpeg chromium python3 python3-websocket nginx-light python3-av mpv vlc
  nftables iproute2
)

HALVIC_PACKAGES=("${HALVIC_BUILD_PACKAGES[@]}" "${HALVIC_TEST_PACKAGES[@]}")

halvic_missing_packages() {
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$' \
      || echo "$pkg"
  done
}

halvic_install_deps() {
  local packages=("$@")
  [ ${#packages[@]} -gt 0 ] || packages=("${HALVIC_PACKAGES[@]}")
  local missing
  missing=$(halvic_missing_packages "${packages[@]}")
  [ -n "$missing" ] || return 0
  echo "=== installing: $(echo $missing | tr '\n' ' ')"
  local sudo=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  if echo "$missing" | grep -q ':i386' && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386 || return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q >/dev/null || return 1
  # shellcheck disable=SC2086
  $sudo apt-get install -y -q $missing >/dev/null || return 1
}
