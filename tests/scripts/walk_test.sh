#!/bin/sh
# The README's path as a person walks it, from outside the program: scripts/run
# in its demo mode under a private Xvfb (1366x768, with openbox when it is
# installed), driven with XTest through xdotool, with two sine microphones.
# Pick the second microphone from its menu, ask for the camera window where
# there is no camera, close with x and start again: the main window comes
# up, and a 10 s recording holds the second microphone to its last second;
# one with the microphone switched off holds none. Then go live 10 s with a
# title, stop, and SIGTERM to scripts/run: every process of the run ends.
# The test sees only the screen, the files and the processes. Screenshots
# of each step stay in <build>/Testing/walk on failure.
#
# walk_test.sh <source> <build>
set -u
src=$1
build=$2
shots=$build/Testing/walk
tmp=$(mktemp -d "${TMPDIR:-/tmp}/walk-test.XXXXXX")
xvfb_pid=
wm_pid=
pulse_pid=
run_pid=
witness_pid=
step=0

cleanup() {
  [ -n "$witness_pid" ] && kill "$witness_pid" 2>/dev/null
  [ -n "$run_pid" ] && kill -KILL -- "-$run_pid" 2>/dev/null
  [ -n "$pulse_pid" ] && kill "$pulse_pid" 2>/dev/null && wait "$pulse_pid" 2>/dev/null
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null && wait "$wm_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$tmp"
}
fail() {
  echo "FAIL: $*" >&2
  shot failure
  # What a person would see: the windows on the screen, by name.
  for w in $(xdotool search --onlyvisible --name . 2>/dev/null); do
    echo "window: $(xdotool getwindowname "$w" 2>/dev/null) $(xdotool getwindowgeometry "$w" 2>/dev/null | tr '\n' ' ')" >&2
  done
  [ -f "$tmp/run.log" ] && tail -n 60 "$tmp/run.log" >&2
  # Where the program stands: a window that stopped answering shows why.
  if [ -n "$run_pid" ]; then
    for pid in $(ps -eo sid=,pid=,comm= | awk -v s="$run_pid" '$1 == s && $3 == "Castdesk" { print $2 }'); do
      echo "threads of Castdesk ($pid):" >&2
      timeout -k 5 40 eu-stack -p "$pid" >&2 2>&1 ||
        timeout -k 5 40 gdb -batch -nx -p "$pid" -ex "thread apply all bt" >&2 2>&1
    done
  fi
  cp "$tmp"/videos/*.flv "$shots"/ 2>/dev/null
  echo "screenshots: $shots" >&2
  cleanup
  exit 1
}
for tool in Xvfb xdotool import ffprobe setsid; do
  command -v $tool >/dev/null || { echo "$tool missing"; exit 1; }
done
rm -rf "$shots"
mkdir -p "$shots"

# Screenshot of the whole screen, numbered in walking order.
shot() {
  step=$((step + 1))
  [ -n "${DISPLAY:-}" ] && import -window root "$shots/$(printf %02d $step)-$1.png" 2>/dev/null
}
. "$src/tests/fixtures/shell/wait_for.sh"
# A visible window whose name matches (a regular expression); empty if none.
window() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1; }
# No visible window of that name in ten searches 0.1 s apart.
absent() {
  i=0
  while [ $i -lt 10 ]; do
    [ -z "$(window "$1")" ] || return 1
    i=$((i + 1)); sleep 0.1
  done
}
# A left click at x,y inside a window.
click() { xdotool mousemove --window "$1" "$2" "$3" click 1; sleep 0.3; }
# The colour of a screen pixel, as ImageMagick names it.
pixel() { import -window root -crop "1x1+$1+$2" txt:- 2>/dev/null | sed -n 2p | sed 's/.*#\([0-9A-Fa-f]\{6\}\).*/\1/'; }
# Processes still in the session of the run script (session id = its pid).
session() { ps -eo sid=,pid=,args= | awk -v s="$1" '$1 == s { $1 = ""; print }'; }
# Size of a file, 0 when missing.
size() { stat -c %s "$1" 2>/dev/null || echo 0; }
# Waits until a file stops growing (2 s alike), up to $2 tenths of a second.
settled() {
  last=-1
  n=0
  while :; do
    now=$(size "$1")
    [ "$now" -gt 0 ] && [ "$now" = "$last" ] && return 0
    last=$now
    n=$((n + 20)); [ $n -gt "$2" ] && return 1
    sleep 2
  done
}
# The loudest moment of a tone in a media file's sound, in dB (three narrow
# band-passes: another tone lies 40 dB or more below its own level).
tone() {
  ffmpeg -v info -nostats -i "$1" -vn \
    -af "bandpass=f=$2:width_type=q:w=10,bandpass=f=$2:width_type=q:w=10,bandpass=f=$2:width_type=q:w=10,volumedetect" \
    -f null - 2>&1 | sed -n 's/.*max_volume: \(.*\) dB/\1/p'
}
# Stretches of 0.1 s or more without a tone, as silences() gives them.
toneless() {
  ffmpeg -v info -nostats -i "$1" -vn \
    -af "bandpass=f=$2:width_type=q:w=10,bandpass=f=$2:width_type=q:w=10,silencedetect=n=-40dB:d=0.1" -f null - 2>&1 |
    awk '/silence_start/ { s = $NF; open = 1 } /silence_end/ { printf "%s-%s ", s, $5; open = 0 }
         END { if (open) printf "%s-end ", s }'
}
# True when a tone is nowhere in a file: its loudest moment below -40 dB.
absent_tone() { awk -v v="$(tone "$1" "$2")" 'BEGIN { exit !(v != "" && v < -40) }'; }
# The last sound packet's time in a file, in seconds.
sound_end() { ffprobe -v error -select_streams a -show_entries packet=pts_time -of csv=p=0 "$1" | tail -n 1; }
# The sound runs to the end of the recording ($file, $length long).
sound_to_end() {
  between "$(sound_end "$file")" "$(awk -v l="$length" 'BEGIN { print l - 0.5 }')" "$length" ||
    fail "the sound ends at $(sound_end "$file") s of $length s"
}
# "codec,codec duration" of a media file.
probe() {
  codecs=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$1" | sort | tr '\n' ',' )
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$1")
  echo "$codecs $duration"
}
# Stretches of 0.1 s or more without sound in a media file, as "start-end"
# in seconds; none where the sine microphone is heard throughout.
silences() {
  ffmpeg -v info -nostats -i "$1" -vn -af silencedetect=n=-40dB:d=0.1 -f null - 2>&1 |
    awk '/silence_start/ { s = $NF; open = 1 } /silence_end/ { printf "%s-%s ", s, $5; open = 0 }
         END { if (open) printf "%s-end ", s }'
}
# The centre of a window as the user sees it, its frame included, and the
# height of its title bar: "x y title".
centre() {
  eval "$(xdotool getwindowgeometry --shell "$1")"
  set -- $(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= *//p' | tr -d ',')
  echo $((X + WIDTH / 2 + (${2:-0} - ${1:-0}) / 2)) $((Y + HEIGHT / 2 + (${4:-0} - ${3:-0}) / 2)) "${3:-0}"
}
# True when a window's centre lies within 3 px of another's; a window
# manager's title bar, which the program cannot know before it is shown,
# may move it by half its height.
centred() {
  set -- $(centre "$1") $(centre "$2")
  [ $(($1 - $4)) -le 3 ] && [ $(($4 - $1)) -le 3 ] &&
    [ $(($2 - $5)) -le $((3 + $3 / 2)) ] && [ $(($5 - $2)) -le $((3 + $3 / 2)) ]
}
# Seconds on the clock, and since such a time (with a second for the polls).
now() { date +%s.%N; }
since() { awk -v t="$1" -v n="$(now)" 'BEGIN { printf "%.1f", n - t + 1 }'; }
# True when $1 lies between $2 and $3 (decimal numbers).
between() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v >= lo && v <= hi) }'; }

# The screen, and a window manager (not a compositor) when there is one.
Xvfb -displayfd 5 -screen 0 1366x768x24 -nolisten tcp -noreset 5>"$tmp/display" >/dev/null 2>&1 &
xvfb_pid=$!
wait_for '[ -s "$tmp/display" ]' 300 || fail "Xvfb did not start"
export DISPLAY=:$(cat "$tmp/display")
if command -v openbox >/dev/null; then
  HOME=$tmp openbox --sm-disable >/dev/null 2>&1 &
  wm_pid=$!
  wait_for 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"' 300 || fail "openbox did not start"
fi

# Sound: a private PulseAudio with a sine microphone, so the files carry AAC.
audio=simulated
if command -v pulseaudio >/dev/null; then
  mkdir -p "$tmp/pulse/home" "$tmp/pulse/run" "$tmp/pulse/state"
  chmod 700 "$tmp/pulse/run"
  cat >"$tmp/pulse/daemon.pa" <<EOF
load-module module-null-sink sink_name=speakers
load-module module-sine-source source_name=mic frequency=440
load-module module-sine-source source_name=mic2 frequency=1000
set-default-sink speakers
set-default-source mic
load-module module-native-protocol-unix auth-anonymous=1 socket=$tmp/pulse/native
EOF
  echo "autospawn = no" >"$tmp/pulse/client.conf"
  env -u DBUS_SESSION_BUS_ADDRESS HOME="$tmp/pulse/home" XDG_RUNTIME_DIR="$tmp/pulse/run" \
    PULSE_RUNTIME_PATH="$tmp/pulse/run" PULSE_STATE_PATH="$tmp/pulse/state" \
    pulseaudio -n --daemonize=no --system=no --exit-idle-time=-1 --use-pid-file=no --realtime=no \
    --high-priority=no --disallow-exit=yes --log-target=file:"$tmp/pulse/daemon.log" -F "$tmp/pulse/daemon.pa" \
    >/dev/null 2>&1 &
  pulse_pid=$!
  wait_for '[ -S "$tmp/pulse/native" ]' 300 || fail "pulseaudio did not start"
  audio=pulse
fi

# The run, with folders of its own. No camera where the machine has none
# (the camera window is asked for without one), else the simulated one.
home=$tmp/home
mkdir -p "$home/config" "$home/data" "$home/cache" "$home/run" "$tmp/tmp" "$tmp/videos"
chmod 700 "$home/run"
cameras=simulated
ls /dev/video* >/dev/null 2>&1 || cameras=v4l2
start_run() {
  env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u CASTDESK_API_HOST -u CASTDESK_TRACE -u QT_LOGGING_RULES \
    HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    XDG_RUNTIME_DIR="$home/run" TMPDIR="$tmp/tmp" DISPLAY="$DISPLAY" \
    PULSE_SERVER="unix:$tmp/pulse/native" PULSE_CLIENTCONFIG="$tmp/pulse/client.conf" \
    CASTDESK_AUDIO_MODEL=$audio CASTDESK_CAMERA_MODEL=$cameras \
    CASTDESK_NO_BUILD=1 CASTDESK_BUILD_DIR="$build" \
    setsid sh "$src/scripts/run" >>"$tmp/run.log" 2>&1 &
  run_pid=$!
  wait_for '[ -n "$(window "^Talvo直播$")" ]' 1200 || fail "no main window"
  main=$(window "^Talvo直播$")
  sleep 2
}

# Sign in: 登录 in the header; company, account, password (what a field
# holds from an earlier run is replaced); the login button (pressed again
# while the company list is still on its way).
sign_in() {
  # A click that lands while the window still settles (a loaded machine)
  # is lost; a person clicks again, and so does the walk, up to three times.
  tries=0
  while :; do
    click "$main" 76 50
    wait_for '[ -n "$(window "^登录$")" ]' 150 && break
    tries=$((tries + 1))
    shot "login-click-$tries"
    [ $tries -lt 3 ] || fail "no login dialog"
  done
  login=$(window "^登录$")
  shot login
  # No black shade without a compositor: the header beside the dialog stays white.
  eval "$(xdotool getwindowgeometry --shell "$main")"
  [ "$(pixel $((X + 400)) $((Y + 60)))" = "FFFFFF" ] || fail "the main window is hidden behind the login dialog"
  click "$login" 180 53
  xdotool key ctrl+a
  xdotool type --delay 40 "Castdesk Local"
  click "$login" 190 90
  xdotool key ctrl+a
  xdotool type --delay 40 "anchor"
  click "$login" 190 123
  xdotool type --delay 40 "castdesk"
  shot login-filled
  tries=0
  until wait_for '[ -n "$(window "^Castdesk Local$")" ]' 150; do
    tries=$((tries + 1)); [ $tries -gt 8 ] && fail "not signed in"
    [ -n "$(window "^登录$")" ] && click "$login" 196 178
  done
  shot signed-in
}

# The settings dialog, opened; and set to record only (untick 直播到网络,
# tick 保存在本地) and closed.
settings() {
  click "$main" 564 62
  wait_for '[ -n "$(window "^设置$")" ]' 300 || fail "no settings dialog"
  dialog=$(window "^设置$")
  shot settings
}
record_settings() {
  settings
  click "$dialog" 119 118
  click "$dialog" 235 118
  shot settings-record
  click "$dialog" 550 16
  wait_for '[ -z "$(window "^设置$")" ]' 300 || fail "settings did not close"
  sleep 1
}
# A recording: 开始, 10 s, 开始 again; $file is the file, $length its length.
record() {
  rm -f "$tmp/videos"/*.flv
  click "$main" 325 531
  wait_for '[ -n "$(ls "$tmp/videos"/*.flv 2>/dev/null)" ]' 600 || fail "no recording in the video folder"
  file=$(ls "$tmp/videos"/*.flv | head -n 1)
  began=$(now)
  wait_for '[ "$(size "$file")" -gt 65536 ]' 600 || fail "no pictures in the recording"
  shot "recording-$1"
  sleep 10
  shot "recording-$1-10s"
  click "$main" 325 531
  settled "$file" 600 || fail "the recording did not end"
  shot "recorded-$1"
  set -- $(probe "$file")
  [ "$1" = "aac,h264," ] || fail "recording streams: $1"
  # At least the 10 s, at most the time the file was there (a loaded machine
  # may take the stop late, never make the recording longer than real time).
  between "$2" 8 "$(since "$began")" || fail "recording lasts $2 s of $(since "$began") s"
  length=$2
  cp "$file" "$shots/"
}

# 1. The main window; sign in.
start_run
shot start
eval "$(xdotool getwindowgeometry --shell "$main")"
start_height=$HEIGHT
sign_in

# 2. Settings: Education (教育直播, where the camera window's switch shows),
# untick 直播到网络, tick 保存在本地, the video folder; close.
settings
click "$dialog" 261 86
click "$dialog" 119 118
click "$dialog" 235 118
click "$dialog" 224 271
xdotool key ctrl+a
xdotool type --delay 20 "$tmp/videos"
shot settings-record
click "$dialog" 550 16
wait_for '[ -z "$(window "^设置$")" ]' 300 || fail "settings did not close"
sleep 1
eval "$(xdotool getwindowgeometry --shell "$main")"
[ "$HEIGHT" = "$start_height" ] || fail "the window changed height with the settings: $start_height, then $HEIGHT"
shot settings-closed

# 3. The second microphone from its menu (the switch left alone), and, with
# no camera, the camera window: the box says so over the main window.
click "$main" 248 531
shot mic-menu
click "$main" 345 569
shot mic-picked
if [ "$cameras" = v4l2 ]; then
  click "$main" 549 532
  wait_for '[ -n "$(window "^摄像头$")" ]' 300 || fail "no box for the missing camera"
  shot camera-box
  centred "$(window "^摄像头$")" "$main" ||
    fail "the camera box is not centred on the main window: $(centre "$(window "^摄像头$")") on $(centre "$main")"
  xdotool key Return
  wait_for 'absent "^摄像头$"' 100 || fail "the camera box stays"
fi

# 4. Closed with x and started again: the main window, no box alone.
click "$main" 581 14
wait_for '! kill -0 $run_pid 2>/dev/null' 600 || fail "x did not end the run"
run_pid=
start_run
shot started-again
absent "^摄像头$" || fail "a box stands where the main window should"
sign_in
record_settings

# 5. Record with the microphone picked, then with it switched off.
record microphone-on
if [ "$audio" = pulse ]; then
  # The second microphone from the first picture to the last, the first nowhere.
  quiet=$(toneless "$file" 1000)
  [ -z "$quiet" ] || fail "the second microphone is missing at $quiet s"
  sound_to_end
  absent_tone "$file" 440 || fail "the first microphone is in the recording ($(tone "$file" 440) dB)"
fi
click "$main" 149 531
shot microphone-off
# The witness: a plain client of the same server hears the microphone all along.
witness_pid=
if [ "$audio" = pulse ]; then
  env PULSE_SERVER="unix:$tmp/pulse/native" PULSE_CLIENTCONFIG="$tmp/pulse/client.conf" \
    parec -d mic2 --file-format=wav "$tmp/witness.wav" &
  witness_pid=$!
fi
record microphone-off
if [ -n "$witness_pid" ]; then
  kill "$witness_pid" 2>/dev/null
  wait "$witness_pid" 2>/dev/null
  [ -z "$(toneless "$tmp/witness.wav" 1000)" ] || fail "the witness did not hear the microphone"
  # Switched off: neither microphone anywhere; the sound track still runs
  # to the end.
  absent_tone "$file" 1000 || fail "the switched-off microphone is in the recording ($(tone "$file" 1000) dB)"
  absent_tone "$file" 440 || fail "a microphone is in the recording ($(tone "$file" 440) dB)"
  sound_to_end
fi
click "$main" 149 531

# 6. Live with a title: settings (tick 直播到网络, untick 保存在本地), 开始,
# the title, 10 s, stop; nginx's recording reads back.
settings
click "$dialog" 119 118
click "$dialog" 235 118
shot settings-live
click "$dialog" 550 16
wait_for '[ -z "$(window "^设置$")" ]' 300 || fail "settings did not close"
sleep 1
click "$main" 325 531
wait_for '[ -n "$(window "^设置标题$")" ]' 600 || fail "no title dialog"
title=$(window "^设置标题$")
shot title
# A click on the main window leaves the title dialog above it.
click "$main" 300 300
stacking=$(xprop -root _NET_CLIENT_LIST_STACKING | tr -d ',' | tr ' ' '\n' | grep '^0x' |
  while read id; do printf '%d\n' "$id"; done)
above=$(echo "$stacking" | awk -v m="$main" -v t="$title" '$1 == m { mi = NR } $1 == t { ti = NR } END { print (ti > mi) }')
[ "$above" = 1 ] || fail "the title dialog went under the main window"
xdotool windowactivate --sync "$title" 2>/dev/null || true
click "$title" 150 50
xdotool type --delay 40 "walk"
xdotool key Return
# No live can have begun before the title was confirmed.
began=$(now)
# "是否需要隐藏主界面？": 取 消 keeps the main window.
if wait_for '[ -n "$(window "^提示$")" ]' 300; then
  shot hide-question
  # A key that went astray on a busy machine is pressed again, as a user
  # would; the box counts as gone once no search finds it for a second.
  tries=0
  while :; do
    xdotool windowactivate --sync "$(window "^提示$")" key Escape 2>/dev/null || xdotool key Escape
    wait_for 'absent "^提示$"' 20 && break
    tries=$((tries + 1)); [ $tries -ge 3 ] && fail "the question stays"
  done
fi
wait_for '[ -n "$(ls "$tmp"/tmp/castdesk-run.*/nginx-rtmp-*/records/live/*.flv 2>/dev/null)" ]' 600 || fail "nothing reached nginx"
live=$(ls "$tmp"/tmp/castdesk-run.*/nginx-rtmp-*/records/live/*.flv | head -n 1)
# nginx creates the file at the connection; the 10 s count from the first
# pictures, which a loaded machine may send seconds later.
wait_for '[ "$(size "$live")" -gt 65536 ]' 600 || fail "no pictures reached nginx"
shot live
sleep 10
shot live-10s
click "$main" 325 531
settled "$live" 600 || fail "the live did not end"
shot stopped
set -- $(probe "$live")
[ "$1" = "aac,h264," ] || fail "live streams: $1"
# At most the time since the title was confirmed.
between "$2" 7 "$(since "$began")" || fail "the live lasts $2 s of $(since "$began") s"
quiet=$(silences "$live")
[ "$audio" = simulated ] || [ -z "$quiet" ] || fail "the live is silent at $quiet s"

# No packet trace on standard error unless asked.
grep -q "^rtmp: type=" "$tmp/run.log" && fail "packet trace on standard error"

# 7. SIGTERM to scripts/run ends everything.
kill -TERM "$run_pid" || fail "run script gone early"
wait_for '! kill -0 $run_pid 2>/dev/null' 900 || fail "run script did not end"
wait_for '[ -z "$(session $run_pid)" ]' 600 || fail "left behind: $(session $run_pid)"
run_pid=
shot ended

rm -rf "$shots"
cleanup
echo "ok"
