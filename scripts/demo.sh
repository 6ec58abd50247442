#!/usr/bin/env bash
# The system's main job on a demo machine (./demo-machine, made anew): provision
# it, start svcmgr, register keelhost as an automatic service, start it, show it
# running with both journal databases open, stop it cleanly and show the
# compressed copies it wrote.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" "$here/build"
# Only the programs the demo runs, not the tests and benchmarks.
cmake --build "$here/build" -j "$(nproc)" --target keelhost twprovision svcmgr sc reg engine-sim

bin="$here/build/bin"
export TW_MACHINE="$here/demo-machine"
step() { printf '\n== %s\n' "$*"; }

if [ -S "$TW_MACHINE/run/svcmgr.sock" ]; then "$bin/svcmgr" --stop || true; fi
rm -rf "$TW_MACHINE"

step "provision the machine in $TW_MACHINE"
"$bin/twprovision" --machine "$TW_MACHINE" --bin "$bin"
sys32="$TW_MACHINE/drive_c/Windows/system32"
install='C:\Program Files\Tidewell'
db="$TW_MACHINE/drive_c/Program Files/Tidewell/settings/database"

step "start svcmgr"
"$sys32/svcmgr.exe" --daemon
trap '"$sys32/svcmgr.exe" --stop >/dev/null 2>&1 || true' EXIT

step "register keelhost as an automatic service"
"$sys32/sc.exe" create keelhost binPath= "$install\\keelhost.exe" start= auto DisplayName= "Zavedu Voreva Monitor Service"
"$sys32/sc.exe" description keelhost "Keeps the journal of file changes for the Tidewell backup engine"

step "start keelhost"
"$sys32/sc.exe" start keelhost >/dev/null
wait_state() {
  for _ in $(seq 1 300); do
    "$sys32/sc.exe" query keelhost | grep -q "$1" && return 0
    sleep 0.1
  done
  echo "demo: keelhost did not reach $1" >&2
  "$sys32/sc.exe" query keelhost >&2
  return 1
}
wait_state RUNNING
"$sys32/sc.exe" query keelhost

step "keelhost has both journal databases open"
pid=$(pgrep -f 'Tidewell/keelhost.exe' | head -n1)
for _ in $(seq 1 100); do
  open=$(ls -l "/proc/$pid/fd" 2>/dev/null | grep -c -E '(common|tasks)\.sqlite$' || true)
  [ "$open" -ge 2 ] && break
  sleep 0.1
done
ls -l "/proc/$pid/fd" | grep -E '\.sqlite' | sed 's/.*-> /  /'
[ "$open" -ge 2 ] || { echo "demo: the databases are not open" >&2; exit 1; }

step "stop keelhost"
"$sys32/sc.exe" stop keelhost >/dev/null
wait_state STOPPED
"$sys32/sc.exe" query keelhost

step "compressed copies written at the clean stop"
ls -l "$db"/*.gz
test -s "$db/common.sqlite.gz" && test -s "$db/tasks.sqlite.gz"

step "stop svcmgr"
"$sys32/svcmgr.exe" --stop
trap - EXIT
echo "demo: done"
