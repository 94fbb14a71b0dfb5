#!/bin/sh
# Sets up a Debian 12 machine for Tolvenik, builds it, then plays the sample
# clip (./build.sh play) or runs every test (./build.sh test): those of the
# Linux build, and the end-to-end ones of the Windows build under Wine; the
# Linux build's again with ASan and UBSan (build-asan); a short fuzz run
# (build-fuzz). ./build.sh windows only cross-builds build-windows/Tolvenik.exe.
set -eu
cd "$(dirname "$0")"

packages="cmake g++ make pkg-config libgtest-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgtk-3-dev libx11-dev libxv-dev libxss-dev libpulse-dev
  libwayland-dev wayland-protocols libxkbcommon-dev libdecor-0-dev libdecor-0-plugin-1-cairo
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-libav gstreamer1.0-plugins-ugly gstreamer1.0-x gstreamer1.0-gl gstreamer1.0-alsa gstreamer1.0-pulseaudio
  adwaita-icon-theme fonts-dejavu-core xvfb xdotool"
# what the tests start or look with: a sound server and a compositor of
# their own, ffmpeg for the formats' files, a window manager
test_packages="pulseaudio pulseaudio-utils weston x11-utils iproute2 ffmpeg openbox
  sway mutter wtype dbus-daemon python3-dbus python3-gi"
windows_packages="g++-mingw-w64-x86-64 wine64"
checked_packages="clang-14 libclang-rt-14-dev"
# the install tests: the package's tools, Debian's validators, and what a
# desktop uses to open a file with the player
checked_packages="$checked_packages dpkg-dev lintian desktop-file-utils appstream groff-base man-db
  xdg-utils libglib2.0-bin file shared-mime-info"
jobs=$(nproc)

# Another apt may be at work: apt-get install waits for the dpkg lock by
# itself, this long at most; apt-get update, for the lists lock, is tried
# again every 5 s for as long.
apt_lock_wait=900

apt_update() {
  log=$(mktemp)
  waited=0
  while ! $sudo apt-get update -q 2>"$log"; do
    if ! grep -q "Could not get lock" "$log" || [ "$waited" -ge "$apt_lock_wait" ]; then
      cat "$log" >&2
      rm -f "$log"
      return 1
    fi
    [ "$waited" -eq 0 ] && echo "Waiting for another apt to finish..."
    sleep 5
    waited=$((waited + 5))
  done
  rm -f "$log"
}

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
  apt_update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=$apt_lock_wait install -y -q \
    --no-install-recommends $missing
}

configure() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}

configure_windows() {
  cmake -S . -B build-windows -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
}

# Builds the configured trees at once, each into its log; says every 15 s
# how far each has come, and shows the log of one that failed.
build_trees() {
  started=$(date +%s)
  for tree in "$@"; do
    rm -f "$tree/build.status"
    (
      set +e
      cmake --build "$tree" -j "$jobs" >"$tree/build.log" 2>&1
      echo $? >"$tree/build.status"
    ) &
  done
  while :; do
    running=""
    for tree in "$@"; do
      [ -f "$tree/build.status" ] || running="$running $tree"
    done
    [ -z "$running" ] && break
    sleep 15
    progress=""
    for tree in $running; do
      percent=$(grep -o '^\[ *[0-9]*%\]' "$tree/build.log" | tail -n 1 | tr -d '[] ')
      progress="$progress $tree ${percent:-0%}"
    done
    echo "building:$progress"
  done
  wait
  failed=0
  for tree in "$@"; do
    if [ "$(cat "$tree/build.status")" != 0 ]; then
      tail -n 40 "$tree/build.log" >&2
      echo "$tree: build failed (whole log in $tree/build.log)" >&2
      failed=1
    fi
  done
  echo "built$(printf ' %s' "$@") in $(($(date +%s) - started)) s"
  return $failed
}

# Counts the results of a CTest JUnit file: a test that did not run is
# skipped when it skipped itself or was disabled, and failed otherwise (its
# executable missing, a setup test failed).
summarize() {
  awk '
    /<testcase / {
      status = $0; sub(/.* status="/, "", status); sub(/".*/, "", status)
      if (status == "run") passed++
      else if (status == "fail") failed++
      else pending = 1
      next
    }
    pending && /<skipped / {
      if ($0 ~ /SKIP_REGULAR_EXPRESSION_MATCHED|message="Skipped"|message="Disabled"/) skipped++
      else failed++
      pending = 0
    }
    END {
      line = sprintf("%d passed, %d failed", passed, failed)
      if (skipped) line = line sprintf(", %d skipped", skipped)
      print "tests: " line
    }' "$1"
}

case "${1:-}" in
  play)
    install_missing $packages
    configure
    cmake --build build -j "$jobs" --target Tolvenik
    exec build/Tolvenik sample/sample.ogg
    ;;
  windows)
    install_missing $windows_packages
    configure_windows
    cmake --build build-windows -j "$jobs"
    cmake --build build-windows --target package
    ;;
  test)
    install_missing $packages $windows_packages $checked_packages $test_packages
    configure_windows
    configure -DTOLVENIK_WINDOWS_PLAYER="$PWD/build-windows/Tolvenik.exe"
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVENIK_SANITIZE=ON
    cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14
    build_trees build-windows build build-asan build-fuzz
    cmake --build build-windows --target package >/dev/null

    # The three trees' tests as one CTest run, with one summary: each test
    # starts its own X server where it needs one, so they run side by side.
    mkdir -p build-tests
    rm -f build-tests/results.xml
    for tree in build build-asan build-fuzz; do
      echo "subdirs(\"$PWD/$tree\")"
    done >build-tests/CTestTestfile.cmake
    status=0
    ctest --test-dir build-tests -j "$jobs" --output-on-failure --output-junit "$PWD/build-tests/results.xml" ||
      status=$?
    [ -f build-tests/results.xml ] || { echo "tests: CTest wrote no results" >&2; exit 1; }
    summary=$(summarize build-tests/results.xml)
    echo "Ran the tests of build (the Windows build's under Wine among them), build-asan and build-fuzz."
    echo "$summary"
    case "$summary" in
      *" 0 failed"*) exit $status ;;
      *) exit 1 ;;
    esac
    ;;
  *)
    echo "usage: ./build.sh play | test | windows" >&2
    exit 2
    ;;
esac
