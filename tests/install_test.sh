#!/bin/sh
# Makes the Debian package from a build folder, checks it with lintian,
# unpacks it into a scratch root and uses what it installed as a user would:
# Tolvenik found on PATH, its manual page through man. Then installs the
# build with cmake --install into a prefix of its own and uses its desktop
# entry as the default player for the sample's type, opened with gio on a
# private X server, with the prefix not on PATH; and uninstalls it. No
# sound device is used, and nothing is left in /tmp or in the build's
# install manifest.
# Usage: install_test.sh BUILD_FOLDER SOURCE_FOLDER
set -eu
build=$1
source=$2
entry=org.tolvenik.tolvenik.desktop

# Each bound only turns a hang into a failure. The sample plays for 4 s.
readonly display_wait=10  # s for the private X server to take its display
readonly window_wait=20   # s from gio open to the shown video window
readonly play_wait=30     # s from the window to the player's end

scratch=$(mktemp -d /tmp/tolvenik-install.XXXXXX)
# what the tools make for themselves goes with the scratch folder: lintian
# leaves its mldbm-elf-* files in TMPDIR
export TMPDIR="$scratch/tmp"
mkdir "$TMPDIR"
xvfb=""
lint=""
# The test's own cmake --install writes the build's manifest, which is
# the developer's: it is put back as it was.
manifest=$build/install_manifest.txt
[ ! -f "$manifest" ] || cp -p "$manifest" "$scratch/manifest"
# gio open leaves the player it starts to run on its own: it is a
# Tolvenik installed in this scratch folder
scratch_players() {
  for pid in $(pgrep -x Tolvenik); do
    case $(readlink "/proc/$pid/exe" 2>/dev/null) in "$scratch"/*) echo "$pid" ;; esac
  done
  return 0
}
# not ended; an ended player that nobody has reaped yet counts as ended
running() {
  state=$(sed -n 's/^.*) \(.\).*$/\1/p' "/proc/$1/stat" 2>/dev/null)
  [ -n "$state" ] && [ "$state" != Z ]
}
cleanup() {
  for pid in $(scratch_players) $lint $xvfb; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -f "$scratch/manifest" ]; then cp -p "$scratch/manifest" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# The program that a desktop entry's Exec gives the file to: the word
# before %f, as GLib reads the entry and splits its Exec, with its %% a %.
entry_player() {
  /usr/bin/python3 -c '
import sys
from gi.repository import GLib
entry = GLib.KeyFile()
entry.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)
words = GLib.shell_parse_argv(entry.get_string("Desktop Entry", "Exec"))[1]
print(words[-2].replace("%%", "%") if words[-1] == "%f" else "no %f last in " + " ".join(words))' "$1"
}

# The package, and lintian on it while the rest runs: it takes seconds.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack -G DEB"; }
deb=$(echo "$scratch"/package/tolvenik_*.deb)
[ -f "$deb" ] || fail "no tolvenik_*.deb made"
lintian --fail-on error,warning "$deb" >"$scratch/lintian.log" 2>&1 &
lint=$!
dpkg-deb -f "$deb" Depends | grep -q libgstreamer1.0-0 ||
  fail "Depends lacks the libraries dpkg-shlibdeps finds: $(dpkg-deb -f "$deb" Depends)"

root=$scratch/root
dpkg -x "$deb" "$root"
PATH=$root/usr/bin:$PATH
XDG_DATA_DIRS=$root/usr/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}
export PATH XDG_DATA_DIRS
[ "$(command -v Tolvenik)" = "$root/usr/bin/Tolvenik" ] || fail "Tolvenik on PATH is $(command -v Tolvenik)"
# GLib drops an entry whose program is not on the desktop's PATH: the
# entry names the player where the package puts it, not where CPack staged it
named=$(entry_player "$root/usr/share/applications/$entry")
[ "$named" = /usr/bin/Tolvenik ] || fail "the package's entry starts $named"

# One version throughout: the package's, the release in the metadata, the
# manual page's footer and the changelog's last entry.
version=$(dpkg-deb -f "$deb" Version)
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/org.tolvenik.tolvenik.metainfo.xml" ||
  fail "the metainfo has no release $version"
zcat "$root/usr/share/man/man1/Tolvenik.1.gz" | head -1 | grep -q "\"Tolvenik $version\"" ||
  fail "the manual page is not of version $version"
zcat "$root/usr/share/doc/tolvenik/changelog.gz" | head -1 | grep -q "^tolvenik ($version) " ||
  fail "the changelog's last entry is not $version"

# The metadata read with what it names: the desktop entry and the icon.
tree=$(LC_ALL=C.UTF-8 appstreamcli validate-tree --no-net --pedantic "$root" 2>&1) || fail "appstreamcli: $tree"
[ "$(printf '%s\n' "$tree" | grep -v '^$')" = "✔ Validation was successful." ] || fail "appstreamcli: $tree"

# No sound device, wherever this runs: no sound server, and ALSA's default
# a card that does not exist.
unset PULSE_SERVER XDG_RUNTIME_DIR WAYLAND_DISPLAY
printf 'pcm.!default { type hw card 63 }\n' >"$scratch/asound.conf"
export ALSA_CONFIG_PATH="$scratch/asound.conf" LC_ALL=C.UTF-8

# With no display: the banner (the usage text's first line) and the file
# line on stderr, and status 0 after playing.
Tolvenik 2>"$scratch/usage" </dev/null || fail "Tolvenik without a file exits with $?"
[ "$(tail -n 1 "$scratch/usage")" = "Usage: Tolvenik [Movie file]" ] || fail "usage text: $(cat "$scratch/usage")"
head -n 1 "$scratch/usage" >"$scratch/expected"
printf 'file:%s.\n' "$source/sample/sample.ogg" >>"$scratch/expected"
status=0
env -u DISPLAY Tolvenik "$source/sample/sample.ogg" 2>"$scratch/stderr" </dev/null || status=$?
[ "$status" -eq 0 ] || fail "playing the sample with no display exits with $status"
cmp -s "$scratch/expected" "$scratch/stderr" || fail "stderr of the headless play: $(cat "$scratch/stderr")"

# The manual page, found by name where it was installed.
page=$(MANPATH=$root/usr/share/man MANWIDTH=80 man --warnings Tolvenik 2>"$scratch/man.err") ||
  fail "man Tolvenik: $(cat "$scratch/man.err")"
[ ! -s "$scratch/man.err" ] || fail "man Tolvenik warns: $(cat "$scratch/man.err")"
printf '%s\n' "$page" | grep -q "Tolvenik - play a movie file in a video window" || fail "man Tolvenik shows: $page"

# The build installed by cmake --install, twice as after a rebuild, into a
# prefix whose name needs quoting in an entry's Exec.
prefix="$scratch/my \"apps\" \$1 100%"
for time in first second; do
  cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
    fail "cmake --install, the $time time: $(cat "$scratch/install.log")"
done
named=$(entry_player "$prefix/share/applications/$entry")
[ "$named" = "$prefix/bin/Tolvenik" ] || fail "the entry installed into $prefix starts $named"

# A private X server, and the installed entry as the default player for
# the clip's type, in folders of the test's own.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb=$!
waited=0
until [ -s "$scratch/display" ]; do
  [ "$waited" -lt $((display_wait * 10)) ] || fail "Xvfb took no display: $(cat "$scratch/xvfb.log")"
  sleep 0.1
  waited=$((waited + 1))
done
export DISPLAY=":$(cat "$scratch/display")"
export XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
type=$(gio info -a standard::content-type "$source/sample/sample.ogg" | sed -n 's/^ *standard::content-type: //p')
# what the package's trigger from desktop-file-utils does on installing:
# the media types of the entries, indexed for launchers such as gio
update-desktop-database "$root/usr/share/applications"
gio mime "$type" | sed -n '/^Registered applications:/,/^Recommended applications:/p' | grep -qxF "	$entry" ||
  fail "$entry is not registered for $type: $(gio mime "$type")"
XDG_DATA_DIRS=$prefix/share:/usr/local/share:/usr/share
xdg-mime default "$entry" video/ogg "$type"
gio mime "$type" | grep -q "^Default application for .*: $entry$" ||
  fail "default for $type: $(gio mime "$type")"

# Each clip opened through the entry by gio, as a file manager opens it,
# with a PATH that has no Tolvenik, as the desktop's often has not: a name
# with a space; one in folders so deep that its path is longer than the
# 255 units the player takes; one with quotes, $, a backslash and a
# leading dash, which a shell or the player could take for something else.
deep=$scratch/$(printf 'folder%.0s' $(seq 40))/$(printf 'folder%.0s' $(seq 40))
[ "${#deep}" -gt 255 ] || fail "the deep folder's path is only ${#deep} long"
mkdir -p "$deep"
for clip in "$scratch/a clip.ogg" "$deep/a clip.ogg" "$scratch/-a \"b\" 'c' \$d \\e.ogg"; do
  cp "$source/sample/sample.ogg" "$clip"
  PATH=/usr/bin:/bin gio open "$clip" 2>"$scratch/opened" </dev/null || fail "gio open: $(cat "$scratch/opened")"
  waited=0
  until xdotool search --onlyvisible --classname '^tolvenik$' >/dev/null 2>&1; do
    xdotool search --name '^error message$' >/dev/null 2>&1 &&
      fail "an error dialog for $clip; the player said: $(cat "$scratch/opened")"
    [ "$waited" -lt $((window_wait * 10)) ] || fail "no video window for $clip; the player said: $(cat "$scratch/opened")"
    sleep 0.1
    waited=$((waited + 1))
  done
  player=$(scratch_players)
  [ -n "$player" ] || fail "the video window shows, but no player runs"
  [ "$(echo "$player" | wc -l)" -eq 1 ] || fail "gio open started more than one player: $player"
  waited=0
  while running "$player"; do
    [ "$waited" -lt $((play_wait * 10)) ] || fail "the player opened by gio for $clip did not end"
    sleep 0.1
    waited=$((waited + 1))
  done
  # the entry starts the player in the clip's folder, with the clip's name
  head -n 1 "$scratch/usage" >"$scratch/expected"
  printf 'file:./%s.\n' "${clip##*/}" >>"$scratch/expected"
  cmp -s "$scratch/expected" "$scratch/opened" || fail "stderr of the player opened by gio: $(cat "$scratch/opened")"
done

# Uninstalled, the prefix is gone: every file, and each folder it made.
cmake --build "$build" --target uninstall >"$scratch/uninstall.log" 2>&1 ||
  fail "the uninstall: $(cat "$scratch/uninstall.log")"
[ ! -e "$prefix" ] || fail "the uninstall leaves $(find "$prefix" | sed "s|^$scratch/||")"

wait "$lint" || { cat "$scratch/lintian.log"; fail "lintian"; }
lint=""
# lintian frowns on being run as root, as CI does; that is not about the package
grep -v '^running with root privileges is not recommended!$' "$scratch/lintian.log" >"$scratch/lintian.tags" || true
[ ! -s "$scratch/lintian.tags" ] || { cat "$scratch/lintian.tags"; fail "lintian reports tags"; }
echo "installed, played from PATH and through gio, manual page shown, uninstalled, lintian clean"
