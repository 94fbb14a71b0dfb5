#!/bin/sh
# Sets up a Debian 12 machine for Tolvenik, builds it, then plays the sample
# clip (./build.sh play) or runs every test (./build.sh test): those of the
# Linux build, and the end-to-end ones of the Windows build under Wine; the
# Linux build's again with ASan and UBSan (build-asan); a short fuzz run
# (build-fuzz). ./build.sh windows only cross-builds build-windows/Tolvenik.exe.
set -eu
cd "$(dirname "$0")"

# The packages of one or more of the lists in the packages file.
packages() { sh cmake/list-packages "$@"; }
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

# The build folder of a preset of CMakePresets.json.
folder() {
  case "$1" in
    plain) echo build ;;
    *) echo "build-$1" ;;
  esac
}

# Builds the configured presets' trees at once, each into its log; says
# every 15 s how far each has come, and shows the log of one that failed.
build_trees() {
  started=$(date +%s)
  for preset in "$@"; do
    tree=$(folder "$preset")
    rm -f "$tree/build.status"
    (
      set +e
      cmake --build --preset "$preset" -j "$jobs" >"$tree/build.log" 2>&1
      echo $? >"$tree/build.status"
    ) &
  done
  while :; do
    running=""
    for preset in "$@"; do
      tree=$(folder "$preset")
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
  trees=""
  for preset in "$@"; do
    tree=$(folder "$preset")
    trees="$trees $tree"
    if [ "$(cat "$tree/build.status")" != 0 ]; then
      tail -n 40 "$tree/build.log" >&2
      echo "$tree: build failed (whole log in $tree/build.log)" >&2
      failed=1
    fi
  done
  echo "built$trees in $(($(date +%s) - started)) s"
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

# The trees and their builds are CMakePresets.json's presets.
case "${1:-}" in
  play)
    install_missing $(packages build)
    cmake --preset plain
    cmake --build --preset player -j "$jobs"
    exec build/Tolvenik sample/sample.ogg
    ;;
  windows)
    install_missing $(packages windows)
    cmake --preset windows
    cmake --build --preset windows -j "$jobs"
    cmake --build --preset windows-package
    ;;
  test)
    install_missing $(packages build test windows checked)
    # The code as clang-format lays it out, and every tree built without a
    # warning: what is merged stays so.
    git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run --Werror
    strict=-DCMAKE_COMPILE_WARNING_AS_ERROR=ON
    cmake --preset windows $strict
    cmake --preset plain $strict -DTOLVENIK_WINDOWS_PLAYER="$PWD/build-windows/Tolvenik.exe"
    cmake --preset asan $strict
    cmake --preset fuzz $strict
    build_trees windows plain asan fuzz
    cmake --build --preset windows-package >/dev/null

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
