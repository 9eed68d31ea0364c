#!/usr/bin/env bash
# The newcomer's road on the built programs: "scripts/demo run -status" and a "scripts/demo shell" fed
# by a here-document that sets an automatic mode (the service manager registers and starts the
# installed program as the service), asks for the status and stops the service.
set -uo pipefail
top=$1
export VYN_DEMO_PREBUILT=$2
TMPDIR=$(mktemp -d)
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
failures=0
expect() { grep -qF -- "$2" <<<"$1" || { echo "FAIL: expected \"$2\" in:"; echo "$1"; failures=$((failures + 1)); }; }
refuse() { ! grep -qF -- "$2" <<<"$1" || { echo "FAIL: unexpected \"$2\" in:"; echo "$1"; failures=$((failures + 1)); }; }

out=$(bash "$top/scripts/demo" run -status 2>&1; echo "exit=$?")
expect "$out" "Mode of Operation"
expect "$out" "exit=0"
refuse "$out" "Failed to get details of VYN Service"
refuse "$out" "Registration failed"

out=$(bash "$top/scripts/demo" shell 2>&1 <<'SHELL'
vyn -set mode=autodeploy; echo "set=$?"
vyn -status; echo "status=$?"
pid=$(cat "$VYN_ROOT/var/run/vmware/daemon-vyn-vyn.pid") && kill -0 "$pid" && echo "service running"
vyn -stop; echo "stop=$?"
[ -e "$VYN_ROOT/var/run/vmware/daemon-vyn-vyn.pid" ] || echo "pid file gone"
SHELL
echo "exit=$?")
expect "$out" "Set Mode: autodeploy"
expect "$out" "VYN Service started successfully"
expect "$out" "set=0"
expect "$out" "status=0"
expect "$out" "service running"
expect "$out" "VYN Service stopped successfully"
expect "$out" "stop=0"
expect "$out" "pid file gone"
expect "$out" "exit=0"
refuse "$out" "Failed to get details of VYN Service"
refuse "$out" "Registration failed"

# The demo removes its host root.
leftover=$(find "$TMPDIR" -mindepth 1 -maxdepth 1 -name 'vyn-demo.*' | wc -l)
[ "$leftover" -eq 0 ] || { echo "FAIL: $leftover host roots left behind"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] && echo "1 passed, 0 failed" && exit 0
echo "0 passed, 1 failed"
exit 1
