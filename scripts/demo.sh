#!/usr/bin/env bash
# The system's main job on a demo machine (./demo-machine, made anew): provision
# it, start svcmgr, register keelhost as an automatic service, start it, show it
# running with both journal databases open, stop it cleanly and show the
# compressed copies it wrote.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" "$here/build"
# Only the programs the demo runs, not the tests and benchmarks.
cmake --build "$here/build" -j "$(nproc)" --target keelhost twprovision svcmgr sc reg fltmc engine-sim tallyflt tallydrain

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
# As root, svcmgr and the services it starts get a network namespace of their
# own: the engine's fixed port 127.0.0.1:9560 there is theirs alone.
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  unshare --net -- sh -c 'ip link set lo up 2>/dev/null; exec "$0" --daemon' "$sys32/svcmgr.exe"
else
  "$sys32/svcmgr.exe" --daemon
fi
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
pid=$(pgrep -f -x "$TW_MACHINE/drive_c/Program Files/Tidewell/keelhost.exe" | head -n1)
for _ in $(seq 1 100); do
  open=$(ls -l "/proc/$pid/fd" 2>/dev/null | grep -c -E '(common|tasks)\.sqlite$' || true)
  [ "$open" -ge 2 ] && break
  sleep 0.1
done
ls -l "/proc/$pid/fd" | grep -E '(common|tasks)\.sqlite$' | sed 's/.*-> /  /'
[ "$open" -ge 2 ] || { echo "demo: the databases are not open" >&2; exit 1; }

step "keelhost starts the engine from \"command\" and, after its 20-second pause, connects to it"
engine_log="$TW_MACHINE/run/keelhost.log"   # the engine writes to the service's output
for _ in $(seq 1 400); do
  grep -q '^> connect ok' "$engine_log" 2>/dev/null && break
  sleep 0.1
done
grep -q '^> connect ok' "$engine_log" || { echo "demo: the engine never heard from keelhost" >&2; cat "$engine_log" >&2; exit 1; }
sleep 3   # a few rounds of the engine's backup polling
sed 's/^/  engine: /' "$engine_log" | head -n 20

step "stop keelhost"
"$sys32/sc.exe" stop keelhost >/dev/null
wait_state STOPPED
"$sys32/sc.exe" query keelhost

grep -q '^< quit' "$engine_log" && echo "  engine: $(grep '^< quit' "$engine_log" | head -n1)   (keelhost said goodbye)"

step "compressed copies written at the clean stop"
ls -l "$db"/*.gz
test -s "$db/common.sqlite.gz" && test -s "$db/tasks.sqlite.gz"

step "the capture driver: load tallyflt, attach it to C:, change files from a shell"
"$sys32/sc.exe" create tallyflt binPath= "$install\\tallyflt.sys" type= filesys start= demand >/dev/null
"$sys32/fltmc.exe" load tallyflt
"$sys32/fltmc.exe" instances | grep -q 'C:' || "$sys32/fltmc.exe" attach tallyflt C:
"$sys32/fltmc.exe" instances
work="$TW_MACHINE/drive_c/Users/demo"
mkdir -p "$work"
# Short pauses between the steps: the live source names a file when it reads
# the event, so steps run back to back could show under a later name.
( cd "$work" && echo hello > a.txt && sleep 0.3 && echo more >> a.txt && sleep 0.3 && mv a.txt b.txt && sleep 0.3 && rm b.txt ) &
shell=$!
wait $shell
echo "  the shell (pid $shell) created, wrote, renamed and deleted C:\\Users\\demo\\a.txt; the driver's port gives:"
"$bin/tallydrain" --count 4 --timeout-ms 20000 | sed 's/^/  /'
"$sys32/fltmc.exe" unload tallyflt

step "stop svcmgr"
"$sys32/svcmgr.exe" --stop
trap - EXIT
echo "demo: done"
