#!/usr/bin/env bash
# Builds the system's Windows programs with mingw-w64 (build-win/) and runs
# them under Wine: keelhost.exe as a service of a private Wine prefix, with the
# stand-in engine playing its sequences against it over 127.0.0.1:9560, then
# made to crash, then the diagnostic build by hand, then the shadow-copy
# mover. Everything runs inside network and process namespaces of its own, so
# the engine's fixed port never meets another run's and no process outlives
# the run. Exits non-zero when anything fails.
#   scripts/wine-check.sh            build and run
#   TW_WINE_KEEP=1 scripts/wine-check.sh   keep the prefix and logs afterwards
# See docs/windows-build.md.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
win=$here/build-win
jobs=$(nproc)
say() { echo "wine-check: $*"; }
fail() { echo "wine-check: FAILED: $*" >&2; exit 1; }

if [ -z "${TW_WINE_INSIDE:-}" ]; then
  command -v wine >/dev/null && command -v wineserver >/dev/null || fail "wine missing (run scripts/setup.sh)"
  started=$(date +%s)
  if [ ! -f "$win/build.ninja" ]; then
    cmake -S "$here" -B "$win" -G Ninja --toolchain "$here/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$win" -j "$jobs"
  built=$(date +%s)
  # Linked statically: a Windows machine has none of mingw's run-time DLLs.
  for exe in "$win"/bin/*.exe; do
    runtime=$(x86_64-w64-mingw32-objdump -p "$exe" | grep -i -o -E 'DLL Name: (libstdc\+\+|libgcc|libwinpthread)[^ ]*' || true)
    [ -z "$runtime" ] || fail "$(basename "$exe") needs mingw's run-time DLLs: $runtime"
  done
  # The Wine run's own helpers, Windows programs outside the system.
  mkdir -p "$win/wine-tools"
  for helper in crashpoke enginerelay; do
    x86_64-w64-mingw32-gcc-posix -std=c11 -Wall -Wextra -O1 -municode -static \
      -o "$win/wine-tools/$helper.exe" "$here/tests/wine/$helper.c" -lws2_32
  done
  # The stand-in engine is a Linux program of the plain build.
  [ -f "$here/build/build.ninja" ] || "$here/scripts/setup.sh" "$here/build"
  cmake --build "$here/build" -j "$jobs" --target engine-sim >/dev/null
  say "Windows build took $((built - started)) s"

  # A process namespace as well: when the run ends in any way, even killed
  # outright, the kernel ends every process left in it.
  inside=(--net --pid --fork --kill-child --mount-proc -- env TW_WINE_INSIDE=1 "$0" "$@")
  if [ "$(id -u)" -eq 0 ]; then
    unshare "${inside[@]}"
  else
    # An ordinary account gets its namespaces inside a user namespace.
    unshare --user --map-root-user "${inside[@]}"
  fi
  say "Wine run took $(($(date +%s) - built)) s"
  exit 0
fi

# ---- inside the private namespaces ----
ip link set lo up
# One locale whatever the caller's: file names on the Unix side and the
# script's own text (the path hashes below) are UTF-8.
export LC_ALL=C.UTF-8
# Nothing here reads the terminal (CI has none).
exec </dev/null

run=$win/wine-run
rm -rf "$run"
mkdir -p "$run"
export WINEPREFIX=$win/wine-prefix
# No Mono or Gecko installers at the first boot, no menu entries written into
# the home folder, no Wine chatter in the output; no display either, the
# programs here have no window.
export WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
export WINEDEBUG=-all
export HOME=$run/home XDG_CACHE_HOME=$run/home/.cache XDG_DATA_HOME=$run/home/.local/share
mkdir -p "$HOME"
unset DISPLAY WAYLAND_DISPLAY

engine_pid="" relay_pid="" keep_pid="" diag_pid=""
cleanup() {
  status=$?
  exec 9>&- 2>/dev/null || true
  for pid in $engine_pid $relay_pid $diag_pid $keep_pid; do kill "$pid" 2>/dev/null || true; done
  # Ends every process of this prefix (services.exe and the services with it).
  wineserver -k 2>/dev/null || true
  for pid in $engine_pid $relay_pid $diag_pid $keep_pid; do wait "$pid" 2>/dev/null || true; done
  if [ "$status" -ne 0 ]; then
    for f in "$run"/engine.log "$run"/engine.out "$run"/relay.out "$run"/diag.out "$run"/keepalive.out; do
      [ -s "$f" ] && { echo "--- $f" >&2; cut -c 1-200 "$f" >&2; }
    done
  fi
  if [ -z "${TW_WINE_KEEP:-}" ]; then rm -rf "$WINEPREFIX" "$run"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# query_state -> "STATE EXITCODE" as sc shows them
query_state() {
  wine sc query keelhost | awk '/STATE/ {s=$3} /WIN32_EXIT_CODE/ {e=$3} END {print s, e}'
}
wait_for() {  # wait_for SECONDS DESCRIPTION COMMAND...
  local limit=$1 what=$2
  shift 2
  for _ in $(seq 1 $((limit * 5))); do
    "$@" && return 0
    sleep 0.2
  done
  fail "$what (the service's state and exit code: $(query_state))"
}

# A fresh prefix each run: what the service sees is only what this script
# lays. Wine stops a prefix's services as soon as no ordinary Wine process is
# left, so one stays for the whole run: a command interpreter waiting on a pipe
# that this script holds open. Its start boots the new prefix; its banner says
# the boot is done (a separate wineboot would leave a moment without any
# ordinary process, in which the services go down).
rm -rf "$WINEPREFIX"
t0=$(date +%s)
mkfifo "$run/keepalive"
wine cmd.exe /q <"$run/keepalive" >"$run/keepalive.out" 2>&1 &
keep_pid=$!
exec 9>"$run/keepalive"
booted() { grep -q 'Microsoft Windows' "$run/keepalive.out"; }
for _ in $(seq 1 600); do
  booted && break
  kill -0 "$keep_pid" 2>/dev/null || fail "the prefix did not boot"
  sleep 0.1
done
booted || fail "the prefix did not boot within 60 s"
say "prefix booted in $(($(date +%s) - t0)) s"

# What the installer lays: the install folder with the programs and zlib under
# the name the service loads, the two journals, the registry key in the 32-bit
# view. The engine is started here rather than by the service (the no-launch
# marker): it is a Linux program.
install='C:\Program Files\Tidewell'
inst=$WINEPREFIX/drive_c/Program\ Files/Tidewell
db=$inst/settings/database
mkdir -p "$inst"
cp "$win"/bin/*.exe "$inst/"
cp /usr/x86_64-w64-mingw32/lib/zlib1.dll "$inst/zlibwapi.dll"
lay_journals() {  # the two journals, as the installer makes them, in folder $1
  mkdir -p "$1"
  sqlite3 "$1/common.sqlite" <"$here/common/schema/common.sql"
  { echo "PRAGMA encoding = 'UTF-16';"; cat "$here/common/schema/tasks.sql"; } | sqlite3 "$1/tasks.sqlite"
}
lay_journals "$db"
nolaunch=$inst/settings/onlineengine.nolaunch
: >"$nolaunch"
wine reg add 'HKLM\Software\TWZaveduVoreva' /v command /t REG_SZ /d "\"$install\\engine.exe\"" /reg:32 /f >/dev/null
wine reg add 'HKLM\Software\TWZaveduVoreva' /v install /t REG_SZ /d "$install" /reg:32 /f >/dev/null
wine reg query 'HKLM\Software\Wow6432Node\TWZaveduVoreva' /v install | grep -q 'Tidewell' ||
  fail "the registry key is not in the 32-bit view"

# The engine's sequences on its first connection; "@close" drops the link, and
# the service must come back by itself for the "quit" at stop.
# A folder name beyond ASCII: the path crosses UTF-8 on the wire, UTF-16 in
# the service and the journal, and the file system's own wide names.
sync='C:\Sync'
file="$sync\\Grüße\\a.txt"
mkdir -p "$WINEPREFIX/drive_c/Sync/Grüße"
echo data >"$WINEPREFIX/drive_c/Sync/Grüße/a.txt"
# Two lines an engine should not send: one longer than the receive buffer's
# first size (it grows over several receives), one that is not UTF-8 (taken
# by the platform's own conversion). Neither names a file, and the link goes
# on in step.
long_path="$sync\\$(printf 'x%.0s' $(seq 1 6000)).txt"
bad_path="$sync\\"$'\xff\xfe'"bad.txt"
cat >"$run/script" <<EOF
get_status
get_volumes
ifolder_path $sync\\
sync_state 1 $long_path
sync_state 1 $bad_path
sync_state 1 $file
get_data
last_processed_index 3
get_data
sync_state 2 $file
get_data
sync_state 0 $file
@close
EOF
# The service trusts only an engine that a process of its own account owns;
# Wine counts a Linux program as no process at all, so a relay of the prefix
# takes the engine's port and hands each connection on to the stand-in.
"$here/build/bin/engine-sim" --listen 127.0.0.1:9561 --log "$run/engine.log" --script "$run/script" \
  --reply-timeout-ms 10000 >"$run/engine.out" 2>&1 &
engine_pid=$!
wine "$win/wine-tools/enginerelay.exe" 9560 9561 >"$run/relay.out" 2>&1 &
relay_pid=$!
relaying() { grep -q listening "$run/relay.out"; }
wait_for 30 "the engine's relay did not start: $(cat "$run/relay.out")" relaying

wine sc create keelhost binPath= "$install\\keelhost.exe" start= demand \
  DisplayName= "Zavedu Voreva Monitor Service" >/dev/null || fail "sc create"
wine sc start keelhost >"$run/sc-start.out" 2>&1 || fail "sc start: $(cat "$run/sc-start.out")"

running() { [ "$(query_state)" = "4 0" ]; }
wait_for 30 "keelhost did not reach RUNNING" running
# The marker holds for one start only: the service takes it away.
[ ! -e "$nolaunch" ] || fail "the service left the no-launch marker in place"
say "keelhost runs as a Wine service"

logged() {  # logged COUNT LINE: the engine's log has LINE at least COUNT times
  [ "$(grep -a -c -x -F -- "$2" "$run/engine.log" 2>/dev/null)" -ge "$1" ]
}
# The service's own pause before each connection is 20 s, twice.
wait_for 90 "the service did not connect again after the dropped link" logged 2 '> connect ok'

wine sc stop keelhost >/dev/null || fail "sc stop"
stopped() { [ "$(query_state)" = "1 0" ]; }
wait_for 30 "keelhost did not reach STOPPED with exit code 0" stopped
wait_for 10 "the engine did not see the link end" logged 2 '# service disconnected'
say "keelhost stopped with exit code 0"

# The path identity, computed here on its own: ASCII letters folded, then
# h = h * 65599 + each UTF-16 unit, modulo 2^64 (shell arithmetic wraps so).
path_hash() {
  local text=$1 h=0 i c u
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    printf -v u '%d' "'$c"
    ((u >= 65 && u <= 90)) && u=$((u + 32))
    h=$((h * 65599 + u))
  done
  printf '%u' "$h"
}
tab=$'\t'
entry() { echo "< $1$tab$(path_hash "$3")${tab}nop$tab$2${tab}0${tab}0$tab$4${tab}0$tab$3"; }
folder=$sync\\Grüße
{
  echo "< isdriver version=1.5"
  echo "> connect ok"
  echo "> get_status"
  echo "< status no driver"
  echo "> get_volumes"
  echo "< volumes_recnb=0"
  echo "> ifolder_path $sync\\"
  echo "< ok"
  echo "> sync_state 1 $long_path"
  echo "< fail"
  echo "> sync_state 1 $bad_path"
  echo "< fail"
  echo "> sync_state 1 $file"
  echo "< ok"
  echo "> get_data"
  echo "< data_recnb=3"
  entry 1 "new refresh" "$file" 2
  entry 2 "dir refresh" "$folder" 0
  entry 3 "dir refresh" "$sync" 0
  echo "> last_processed_index 3"
  echo "< ok"
  echo "> get_data"
  echo "< data_recnb=0"
  echo "> sync_state 2 $file"
  echo "< ok"
  echo "> get_data"
  echo "< data_recnb=3"
  entry 4 "new refresh" "$file" 2
  entry 5 "dir refresh" "$folder" 0
  entry 6 "dir refresh" "$sync" 0
  echo "> sync_state 0 $file"
  echo "< fail"
  # the dropped link, the service back after its pause, and its goodbye
  echo "< isdriver version=1.5"
  echo "> connect ok"
  echo "< quit"
} >"$run/expected.log"
grep -a -v '^# ' "$run/engine.log" >"$run/seen.log" || true
# (lines cut for the reader: one of them is 6000 characters long)
if ! diff -u "$run/expected.log" "$run/seen.log" >"$run/conversation.diff"; then
  cut -c 1-200 "$run/conversation.diff" >&2
  fail "the engine's conversation differs from the expected one"
fi
say "the engine's sequences, the dropped link and the quit at stop are as expected"

# The compressed copies of the clean stop hold the journals as they were.
for name in common tasks; do
  [ -s "$db/$name.sqlite.gz" ] || fail "$name.sqlite.gz was not written"
  gzip -dc "$db/$name.sqlite.gz" >"$run/$name.copy" || fail "$name.sqlite.gz is not a gzip file"
  [ "$(sqlite3 "$run/$name.copy" 'pragma integrity_check')" = ok ] || fail "$name.sqlite.gz is not an intact database"
done
states=$(sqlite3 -separator ' ' "$run/tasks.copy" 'select state, path from filter order by path')
expected_states="2 $sync
2 $folder
2 $file"
[ "$states" = "$expected_states" ] || fail "tasks.sqlite.gz holds
$states
instead of
$expected_states"
[ "$(sqlite3 "$run/tasks.copy" 'pragma encoding')" = UTF-16le ] || fail "tasks.sqlite lost its UTF-16 encoding"
[ "$(sqlite3 "$run/common.copy" 'select count(*) from files')" = 0 ] || fail "common.sqlite.gz has unexpected rows"
say "common.sqlite.gz and tasks.sqlite.gz written at stop, with the synced states"

# A crash of the service: its filter writes a full dump through dbghelp.dll
# (Wine's own) into Dumps\ beside it and compresses it through zlibwapi.dll,
# leaving only the compressed copy; then the process ends. (Wine's service
# manager goes on showing a crashed service as running, so the process itself
# is watched. Wine writes a full dump slowly: this takes half a minute.)
: >"$nolaunch"
wine sc start keelhost >/dev/null || fail "sc start after the stop"
wait_for 30 "keelhost did not reach RUNNING again" running
wine "$win/wine-tools/crashpoke.exe" keelhost.exe || fail "could not make keelhost crash"
dumped() {
  compgen -G "$inst/Dumps/keelhost.exe.*.dmp.gz" >/dev/null && ! compgen -G "$inst/Dumps/*.dmp" >/dev/null
}
wait_for 180 "keelhost left no compressed crash dump: $(ls "$inst/Dumps" 2>&1)" dumped
gone() { ! pgrep -f 'Tidewell.keelhost\.exe' >/dev/null; }
wait_for 30 "keelhost did not end with its crash" gone
dump=$(compgen -G "$inst/Dumps/keelhost.exe.*.dmp.gz")
[ "$(gzip -dc "$dump" | head -c 4)" = MDMP ] || fail "the crash dump is not a minidump"
say "a crash of keelhost left its compressed dump ($(($(stat -c %s "$dump") / 1048576)) MiB) in Dumps"

# The diagnostic build, started by hand: its UTF-16 log (little-endian, no
# byte-order mark, CRLF lines) beside it in logs\, and Ctrl+C ends it through
# the same shutdown, with exit code 0. It keeps its journals in the install
# folder's database\.
lay_journals "$inst/database"
: >"$nolaunch"
wine "$inst/keelhost-diag.exe" </dev/null >"$run/diag.out" 2>&1 &
diag_pid=$!
diag_log() { cat "$inst"/logs/keelhost-diag-*.log 2>/dev/null | iconv -f UTF-16LE -t UTF-8 2>/dev/null; }
initialized() { diag_log | grep -q 'TallyFlt: Service initialized'; }
wait_for 30 "the diagnostic build wrote no log" initialized
# Without a desktop its window cannot open and it may already have ended on its own.
kill -INT "$diag_pid" 2>/dev/null || true
diag_status=0
wait "$diag_pid" || diag_status=$?
diag_pid=""
[ "$diag_status" -eq 0 ] || fail "the diagnostic build ended with $diag_status after Ctrl+C"
# Only the shutdown writes the compressed copies: a kill would leave none.
[ -s "$inst/database/tasks.sqlite.gz" ] || fail "Ctrl+C ended the diagnostic build without its shutdown"
first=$(head -c 2 "$inst"/logs/keelhost-diag-*.log | od -An -tx1 | tr -d ' ')
[ "$first" != fffe ] || fail "the diagnostic log starts with a byte-order mark"
diag_log | grep -q $'Service initialized\r$' || fail "the diagnostic log's lines do not end with CRLF"
# Wine has no filter manager: the log says the driver could not be loaded,
# and nothing else failed.
diag_log | grep -q 'TallyFlt: Could not init filter driver' || fail "the diagnostic log does not say why no driver runs"
! diag_log | grep -i -v 'filter driver' | grep -q -i 'could not\|can not' ||
  fail "the diagnostic build reports a failure: $(diag_log)"
say "the diagnostic build wrote its UTF-16 log and stopped on Ctrl+C"

# The shadow-copy mover: Wine has no volume shadow copy service (its backup
# components answer "not implemented"), so a full copy must stop at the
# snapshot with the COM failure reported, exit code 0 as ever, and nothing
# copied. Its library exports the two entry points.
mkdir -p "$WINEPREFIX/drive_c/MoverSource"
echo data >"$WINEPREFIX/drive_c/MoverSource/a.txt"
wine "$win/bin/snapferry.exe" 'C:\MoverSource' '*.*' 'C:\MoverCopy' >"$run/mover.out" 2>&1 ||
  fail "snapferry ended with $? ($(cat "$run/mover.out"))"
grep -q 'There was a COM failure 0x80004001' "$run/mover.out" ||
  fail "snapferry did not report the missing shadow copies: $(cat "$run/mover.out")"
[ ! -e "$WINEPREFIX/drive_c/MoverCopy/a.txt" ] || fail "snapferry copied without a shadow copy"
exports=$(x86_64-w64-mingw32-objdump -p "$win/bin/snapferry.dll" | grep -c -w -E 'DoCopy|CopySrcToDest')
[ "$exports" -eq 2 ] || fail "snapferry.dll does not export DoCopy and CopySrcToDest"
say "snapferry stops at the missing shadow copies with its COM failure, and its library exports both entries"
