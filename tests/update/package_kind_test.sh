#!/bin/sh
# A program file records its package kind only once packaging has marked it.
#   package_kind_test.sh PACKAGE_KIND_PROBE MARK_PACKAGE_KIND
set -eu
probe=$1
mark=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL $1" >&2; exit 1; }

[ "$("$probe")" = none ] || fail "a build folder's program names a package kind"
for kind in deb rpm appimage; do
  cp "$probe" "$work/$kind"
  "$mark" "$work/$kind" "$kind"
  [ "$("$work/$kind")" = "$kind" ] || fail "a program marked $kind does not say $kind"
done
if "$mark" "$work/deb" rpm 2>/dev/null; then fail "a marked program was marked again"; fi
if "$mark" "$work/deb.x" snap 2>/dev/null; then fail "an unknown kind was accepted"; fi
echo "ok   the package kind is read from the marker"
