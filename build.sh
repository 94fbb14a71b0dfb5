#!/bin/sh
# Sets up a Debian 12 machine for Tolvenik, builds it, then plays the sample
# clip (./build.sh play) or runs every test (./build.sh test): those of the
# Linux build, and the end-to-end ones of the Windows build under Wine; the
# Linux build's again with ASan and UBSan (build-asan); a short fuzz run
# (build-fuzz). ./build.sh windows only cross-builds build-windows/Tolvenik.exe.
set -eu
cd "$(dirname "$0")"

packages="cmake g++ make pkg-config libgtest-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgtk-3-dev libx11-dev libxv-dev libpulse-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-libav gstreamer1.0-x gstreamer1.0-gl gstreamer1.0-alsa gstreamer1.0-pulseaudio
  adwaita-icon-theme fonts-dejavu-core xvfb xdotool"
test_packages="pulseaudio pulseaudio-utils weston x11-utils iproute2"
windows_packages="g++-mingw-w64-x86-64 wine64"
checked_packages="clang-14 libclang-rt-14-dev"

install_missing() {
  missing=""
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing="$missing $package"
  done
  [ -z "$missing" ] && return 0
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing:$missing"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing
}

build() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build build -j "$(nproc)"
}

build_windows() {
  cmake -S . -B build-windows -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
  cmake --build build-windows -j "$(nproc)"
}

build_checked() {
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVENIK_SANITIZE=ON
  cmake --build build-asan -j "$(nproc)"
  cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14
  cmake --build build-fuzz -j "$(nproc)"
}

case "${1:-}" in
  play)
    install_missing $packages
    build
    exec build/Tolvenik sample/sample.ogg
    ;;
  windows)
    install_missing $windows_packages
    build_windows
    ;;
  test)
    install_missing $packages $test_packages $windows_packages $checked_packages
    build_windows
    build -DTOLVENIK_WINDOWS_PLAYER="$PWD/build-windows/Tolvenik.exe"
    build_checked
    failed=0
    for dir in build build-asan build-fuzz; do
      (cd "$dir" && ctest --output-on-failure -j 2) || failed=1
    done
    exit $failed
    ;;
  *)
    echo "usage: ./build.sh play | test | windows" >&2
    exit 2
    ;;
esac
