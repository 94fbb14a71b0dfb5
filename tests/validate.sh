#!/bin/sh
# Runs Debian's validator on one of the files installed beside the player,
# and fails on anything it reports: an error, a warning or a hint.
# Usage: validate.sh desktop|metainfo|manual FILE
set -u
kind=$1
file=$2
export LC_ALL=C.UTF-8

failed=0
case $kind in
  desktop)
    report=$(desktop-file-validate "$file" 2>&1) || failed=1
    ;;
  metainfo)
    # it always writes its verdict; every other line is a finding
    report=$(appstreamcli validate --no-net --pedantic "$file" 2>&1) || failed=1
    report=$(printf '%s\n' "$report" | grep -vx -e '' -e '✔ Validation was successful.')
    ;;
  manual)
    report=$(groff -man -ww -z "$file" 2>&1) || failed=1
    more=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null) || failed=1
    report=$(printf '%s\n%s' "$report" "$more" | grep -v '^$')
    ;;
  *)
    echo "usage: validate.sh desktop|metainfo|manual FILE" >&2
    exit 2
    ;;
esac

if [ "$failed" -ne 0 ] || [ -n "$report" ]; then
  printf '%s: %s\n' "$kind" "$file"
  printf '%s\n' "$report"
  exit 1
fi
