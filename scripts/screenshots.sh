#!/usr/bin/env bash
# Screenshots of what the tray and the service's diagnostic build show a
# person, on a real X desktop: a virtual
# screen (Xvfb) with a window manager (openbox) and a system-tray host
# (trayer), the stand-in engine driving the tray. Writes PNG files into the
# folder given (default: screenshots/ in the build folder, outside the
# repository's tracked files).
#   scripts/screenshots.sh [out-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build"
out=${1:-$build/screenshots}

"$here/scripts/setup.sh" "$build"
cmake --build "$build" -j "$(nproc)" --target traylet tray-standin engine-sim twprovision notice-preview keelhost_diag

mkdir -p "$out"
work=$(mktemp -d)
cleanup() {
  # Only the processes this script started, by their ids, newest first.
  [ -f "$work/pids" ] && while read -r p; do kill "$p" 2>/dev/null || true; done < <(tac "$work/pids")
  rm -rf "$work"
}
trap cleanup EXIT

machine="$work/machine"
"$build/bin/twprovision" --machine "$machine" --bin "$build/bin" >/dev/null
printf 'debugprint=1\n' >> "$machine/machine.conf"
reg="$build/bin/reg"
TW_MACHINE=$machine "$reg" add 'HKLM\Software\WOW6432Node\TWZaveduVoreva' /v TrayletNotify /d 0 /f >/dev/null
# The diagnostic build beside the service, with its journal folder; the
# stand-in engine of this script is already there, so it launches none.
install="$machine/drive_c/Program Files/Tidewell"
cp "$build/bin/keelhost-diag.exe" "$install/"
mkdir -p "$install/database"
: > "$install/settings/onlineengine.nolaunch"

# The engine's lines for the tray, paced so each state can be caught.
cat > "$work/tray.script" <<'EOF'
@sleep 6000
backupstarted:
@sleep 4000
backupfinished:
display_messageYour backup of 1,204 files finished.
@sleep 5000
[service]updateavailable
@sleep 60000
EOF

# The engine listens on 127.0.0.1:9560, fixed: the run gets a network of its own.
run() {
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 640x420x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  echo $! >> "$work/pids"
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
  export DISPLAY=":$(head -1 "$work/display")"
  openbox >"$work/openbox.log" 2>&1 & echo $! >> "$work/pids"
  # Programs wait until the window manager has taken the screen.
  for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.05; done
  trayer --edge bottom --align right --widthtype request --height 28 --SetDockType true \
         --transparent false --tint 0x404040 >"$work/trayer.log" 2>&1 & echo $! >> "$work/pids"
  "$build/bin/engine-sim" --tray-script "$work/tray.script" --log "$work/engine.log" & echo $! >> "$work/pids"
  sleep 1
  TW_MACHINE=$machine "$machine/drive_c/Program Files/TidewellPlus/traylet.exe" >"$work/tray.log" 2>&1 &
  echo $! >> "$work/pids"
  shot() { import -window root "$out/$1.png"; echo "screenshots: $out/$1.png"; }
  sleep 3
  shot tray-idle
  sleep 4.5
  shot tray-animation-frame-1
  sleep 0.9
  shot tray-animation-frame-2
  sleep 3.1
  shot tray-message-balloon
  sleep 5
  shot tray-update-balloon
  # The menu, from a right click on the icon in the tray's corner.
  xdotool mousemove 628 406 click 3
  sleep 1
  shot tray-menu
  xdotool key Escape
  # The update notice window, placed against the taskbar.
  "$build/bin/notice-preview" 20 >"$work/notice.log" 2>&1 & echo $! >> "$work/pids"
  sleep 1.5
  shot tray-update-notice-window
  kill "$(tail -1 "$work/pids")"

  # The service's diagnostic build: its box, its window, its About box.
  TW_MACHINE=$machine "$machine/drive_c/Program Files/Tidewell/keelhost-diag.exe" >"$work/diag.log" 2>&1 &
  echo $! >> "$work/pids"
  sleep 1.5
  shot diag-waiting-box
  xdotool key Return
  sleep 1.5
  shot diag-window
  xdotool key alt+slash
  sleep 1
  shot diag-about-box
  xdotool key Return
  sleep 0.3
  xdotool key alt+f x
  while read -r p; do kill "$p" 2>/dev/null || true; done < <(tac "$work/pids")
  : > "$work/pids"
}
export -f run
export work build out machine install
unshare -n bash -c 'ip link set lo up; run'
