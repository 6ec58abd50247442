#!/usr/bin/env bash
# The system's main job on a demo machine (./demo-machine, made anew):
# provision it, start svcmgr, install keelhost with "/install" (the service and
# the capture driver registered, the service started, the stand-in engine
# launched), change files in the sync folder C:\Sync and show them travel to
# the engine and back as synchronised rows; then "/uninstall", which leaves
# no service, no driver and no registry entry of either.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" "$here/build"
# Only the programs the demo runs, not the tests and benchmarks.
cmake --build "$here/build" -j "$(nproc)" --target keelhost twprovision svcmgr sc reg fltmc rundll32 engine-sim tallyflt

bin="$here/build/bin"
export TW_MACHINE="$here/demo-machine"
step() { printf '\n== %s\n' "$*"; }
fail() { echo "demo: $*" >&2; exit 1; }

if [ -S "$TW_MACHINE/run/svcmgr.sock" ]; then "$bin/svcmgr" --stop || true; fi
rm -rf "$TW_MACHINE"

install='C:\Program Files\Tidewell'
step "provision the machine in $TW_MACHINE (sync folder C:\\Sync)"
"$bin/twprovision" --machine "$TW_MACHINE" --bin "$bin" \
  --command "\"$install\\engine-sim.exe\" --backup --sync-folder C:\\Sync --poll-ms 1000 --script \"$TW_MACHINE/engine.script\""
# What the engine says first: the service's state, the volumes, and its own
# database folder left out of the journal (the demo reads the journal there).
cat > "$TW_MACHINE/engine.script" <<'SCRIPT'
get_status
get_volumes
set_filters 1
C:\Program Files\Tidewell\settings
SCRIPT
sys32="$TW_MACHINE/drive_c/Windows/system32"
host_install="$TW_MACHINE/drive_c/Program Files/Tidewell"
tasks="$host_install/settings/database/tasks.sqlite"
sync="$TW_MACHINE/drive_c/Sync"
mkdir -p "$sync"
printf 'C:\\Sync' > "$host_install/settings/ifolder.db"   # the sync folder keelhost imports at its start

step "start svcmgr"
# As root, svcmgr and the services it starts get a network namespace of their
# own: the engine's fixed port 127.0.0.1:9560 there is theirs alone.
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  unshare --net -- sh -c 'ip link set lo up 2>/dev/null; exec "$0" --daemon' "$sys32/svcmgr.exe"
else
  "$sys32/svcmgr.exe" --daemon
fi
trap '"$sys32/svcmgr.exe" --stop >/dev/null 2>&1 || true' EXIT

wait_for() {  # wait_for SECONDS COMMAND...: polls COMMAND every 0.1 s
  local tries=$(( $1 * 10 )); shift
  for _ in $(seq 1 "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
}
running() { "$sys32/sc.exe" query "$1" | grep -q RUNNING; }

step "keelhost /install: the service and, through tallyflt.inf and rundll32, the driver"
(cd "$host_install" && ./keelhost.exe /install)
wait_for 30 running keelhost || fail "keelhost is not running"
wait_for 30 running tallyflt || fail "the driver is not running"
"$sys32/sc.exe" qc keelhost | grep -E 'SERVICE_NAME|START_TYPE|BINARY_PATH_NAME|DISPLAY_NAME'
"$sys32/sc.exe" qc tallyflt | grep -E 'SERVICE_NAME|TYPE  |BINARY_PATH_NAME|LOAD_ORDER_GROUP'
"$sys32/fltmc.exe" instances
sed 's/^/  setupapi: /' "$TW_MACHINE/drive_c/Windows/inf/setupapi.app.log"

engine_log="$TW_MACHINE/run/keelhost.log"   # the engine writes to the service's output
step "keelhost launched the engine; after its 20-second pause it connects"
wait_for 60 grep -q '^> connect ok' "$engine_log" || { cat "$engine_log" >&2; fail "the engine never heard from keelhost"; }
wait_for 10 grep -q '^# fence' "$engine_log" || fail "the engine's script did not run"
sleep 0.5
grep -v -E '^# ' "$engine_log" | sed 's/^/  engine: /'
seen=$(wc -l < "$engine_log")

step "change files in C:\\Sync from a shell"
# Short pauses between the steps: the live source names a file when it reads
# the event, so steps run back to back could show under a later name.
( cd "$sync" && echo hello > a.txt && sleep 0.3 && echo more >> a.txt && sleep 0.3 \
  && mkdir Docs && echo draft > Docs/b.txt && sleep 0.3 && mv a.txt c.txt && sleep 0.3 && rm Docs/b.txt ) &
shell=$!
wait $shell
echo "  the shell (pid $shell) wrote a.txt, wrote Docs\\b.txt, renamed a.txt to c.txt and deleted Docs\\b.txt"

step "the engine fetches them with get_data, acknowledges them and reports the files synchronised"
synced() { [ "$(sqlite3 "$tasks" "select state from filter where path='C:\\Sync\\c.txt'")" = 2 ]; }
wait_for 30 synced || { tail -n +"$seen" "$engine_log" >&2; fail "C:\\Sync\\c.txt never became synchronised"; }
sleep 1.5   # one more round of the engine's polling: the folders' notices
tail -n +"$((seen + 1))" "$engine_log" | grep -v -E '^(> get_data|< data_recnb=0)$' | head -n 40 | sed 's/^/  engine: /'

step "the journal: filter rows (state 2 = synchronised) and what is still queued"
sqlite3 -header -column "$tasks" "select path, state, flags from filter order by path"
sqlite3 -header -column "$tasks" "select \"index\", op, hash from cache order by \"index\""

step "keelhost /uninstall: the service stops (stopping the driver link and the engine) and both go"
(cd "$host_install" && ./keelhost.exe /uninstall)
grep -q '^< quit' "$engine_log" && echo "  engine: $(grep '^< quit' "$engine_log" | head -n1)   (keelhost said goodbye)"
for svc in keelhost tallyflt; do
  if "$sys32/reg.exe" query "HKLM\\SYSTEM\\CurrentControlSet\\Services\\$svc" >/dev/null 2>&1; then
    fail "the registry still holds $svc"
  fi
  echo "  $svc: $("$sys32/sc.exe" query "$svc" | sed -n 's/^\[SC\] //p') (no registry key)"
done
[ ! -e "$sys32/drivers/tallyflt.sys" ] || fail "tallyflt.sys is still in system32\\drivers"
echo "  system32\\drivers\\tallyflt.sys removed"

step "stop svcmgr"
"$sys32/svcmgr.exe" --stop
trap - EXIT
echo "demo: done"
