#!/bin/sh
# The release program carries the release update key and neither the test key
# nor the test CA; the update tests' shell carries its throwaway ones (so the
# check can tell them apart).
#   release_settings_test.sh LUMARETH UPDATE_TEST_SHELL FIXTURES RELEASE_KEY_FILE
set -eu
release=$1
test_shell=$2
fixtures=$3
release_key=$(tr -d '\n' < "$4")
test_key=$(base64 -w0 "$fixtures/right.pub")
test_ca=$(sed -n 2p "$fixtures/ca.pem")
fail() { echo "FAIL $1" >&2; exit 1; }

carries() { grep -aqF "$2" "$1"; }
carries "$release" "$release_key" || fail "lumareth does not carry the release update key"
if carries "$release" "$test_key"; then fail "lumareth carries the test update key"; fi
if carries "$release" "$test_ca"; then fail "lumareth carries the test CA"; fi
carries "$test_shell" "$test_key" || fail "the update tests' shell lacks its test key"
carries "$test_shell" "$test_ca" || fail "the update tests' shell lacks its test CA"
echo "ok   only the test build carries the test key and CA"
