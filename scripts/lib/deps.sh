# Debian packages the build, the tests and the demo need; installs the missing ones.
# Sourced by scripts/test and scripts/demo.

HALVIC_PACKAGES=(
  g++ cmake ninja-build pkg-config
  clang libclang-rt-14-dev
  googletest libgtest-dev libbenchmark-dev
  libasio-dev libcli11-dev libssl-dev
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686
  wine wine32:i386
  # halvic gateway and the programs its tests drive
  libcpp-httplib-dev curl ffmpeg chromium python3 python3-websocket
)
# The dead-link test drops the server's packets in a network namespace of its own.
HALVIC_PACKAGES+=(nftables)

# The GStreamer plugin halvicsrc, and what its tests run: the demuxers, parsers and decoders of
# real pipelines, and ffmpeg to make the films.
HALVIC_PACKAGES+=(
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  ffmpeg
)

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
