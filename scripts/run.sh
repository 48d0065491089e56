#!/usr/bin/env bash
# run.sh <bin folder> [argument]: the main job. Plays the platform's web service and single-sign-on service
# on 127.0.0.1 (tests/peers/webservice.py) with a demo account whose widget list holds the demo clock
# widget, then starts the client from the build folder with a private install folder, its own registry
# and settings files, and the stand-in management interface driven by a script that signs in and starts
# the clock. The client downloads the clock's package from the web service and the engine shows it.
#
# With a display it runs until Ctrl-C. Without one ($DISPLAY unset) it runs on its own Xvfb screen with
# the xcompmgr compositing manager, saves a screenshot KELO_DEMO_SECONDS seconds (default 5) after the
# clock has started, signs out and stops. $KELO_HALVEX_SCRIPT replaces the built-in script.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:?usage: run.sh <bin folder> [argument]}" && pwd)
shift
for file in KeloFenwo KeloWidget libHalvex.so libVorra.so demo/clock.fenwo; do
  if [ ! -e "$bin/$file" ]; then
    echo "run.sh: $bin/$file is not built yet; nothing to run." >&2
    exit 1
  fi
done
for program in python3 openssl; do
  command -v "$program" >/dev/null || { echo "run.sh: $program is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

# Everything the demo writes stays in one private folder (never the user's real configuration).
base=${XDG_DATA_HOME:-${HOME:-}/.local/share}
if [ -z "${HOME:-}" ] && [ -z "${XDG_DATA_HOME:-}" ]; then base=$(mktemp -d); fi
demo="$base/kelofenwo-demo"
install="$demo/install"
peer="$demo/peer"
ca="$demo/ca"
mkdir -p "$install" "$peer/packages" "$ca"
chmod 700 "$demo"
umask 077

# The client, the engine and its web views keep their caches, storage, temporary files, autostart entry
# and window sockets in the demo folder too. Socket paths are short: a long home falls back to /tmp.
export XDG_CONFIG_HOME="$demo/config" XDG_CACHE_HOME="$demo/cache" XDG_DATA_HOME="$demo/data" TMPDIR="$demo/tmp"
runtime="$demo/run"
if [ ${#runtime} -gt 60 ]; then
  runtime=$(cat "$demo/run.path" 2>/dev/null || true)
  [ -d "$runtime" ] && [ -O "$runtime" ] || { runtime=$(mktemp -d /tmp/kelofenwo-demo-XXXXXX); echo "$runtime" > "$demo/run.path"; }
fi
export XDG_RUNTIME_DIR="$runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$TMPDIR" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# One demo client at a time: a second run hands its argument to the running one, or says it runs.
running=$(cat "$demo/client.pid" 2>/dev/null || true)
if [ -n "$running" ] && [ "$(readlink "/proc/$running/exe" 2>/dev/null)" = "$bin/KeloFenwo" ]; then
  if [ $# -gt 0 ]; then
    echo "KeloFenwo: the demo client runs already (pid $running); handing it: $1"
    exec "$bin/KeloFenwo" "$@"
  fi
  echo "run.sh: the demo client runs already (pid $running); stop it first (Ctrl-C where it runs)." >&2
  exit 1
fi

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The client starts the engine from its install folder; the link keeps it the freshly built one.
ln -sfn "$bin/KeloWidget" "$install/KeloWidget"
# The about box's skin lives in the install folder's "skin" folder.
ln -sfn "$bin/skin" "$install/skin"

# The demo account and its widget list; the web service hands out the package built from demo/clock, and
# announces no build (-1), so the client does not look for updates: no update host is played.
# The online-status service and the client share a report key made for this run.
cp "$bin/demo/clock.fenwo" "$peer/packages/clock.fenwo"
reportkey=$(openssl rand -hex 8)
cat > "$peer/state.json" <<EOF
{"accounts": {"demo": {"uid": "1001", "password": "demo"}}, "tickets": {},
 "widgets": {"1001": [{"wid": "clock", "version": "1.1", "detail": "Clock", "public_date": "2026-12-17",
                       "thumbimage": "", "patch": "", "type": "1", "context": ""}]},
 "messages": {}, "config": {"1001": ""}, "agentversion": -1, "reportkey": "$reportkey"}
EOF

# The sign-on service speaks HTTPS: a certificate for 127.0.0.1 from a CA made for this run only.
printf 'subjectAltName=IP:127.0.0.1\n' > "$ca/ext.cnf"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
{
  openssl req -x509 "${ec[@]}" -days 30 -subj '/CN=KeloFenwo demo CA' -keyout "$ca/ca.key" -out "$ca/ca.pem" &&
    openssl req "${ec[@]}" -subj /CN=127.0.0.1 -keyout "$ca/key.pem" -out "$ca/req.csr" &&
    openssl x509 -req -in "$ca/req.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -CAcreateserial -days 30 \
      -extfile "$ca/ext.cnf" -out "$ca/cert.pem"
} >"$ca/openssl.log" 2>&1 || { echo "run.sh: openssl failed, see $ca/openssl.log" >&2; exit 1; }

: > "$demo/ports"
python3 "$top/tests/peers/webservice.py" --port 0 --state "$peer" --sso-port 0 --sso-cert "$ca/cert.pem" \
  --sso-key "$ca/key.pem" > "$demo/ports" 2> "$demo/webservice.log" &
pids+=($!)
# A minute at most for each start below (a busy machine takes its time); one that died ends the wait.
for _ in $(seq 600); do
  [ "$(wc -l < "$demo/ports")" -ge 2 ] && break
  kill -0 "${pids[0]}" 2>/dev/null || break
  sleep 0.1
done
web=$(sed -n 1p "$demo/ports")
sso=$(sed -n 2p "$demo/ports")
if [ -z "$web" ] || [ -z "$sso" ]; then
  echo "run.sh: the web-service peer did not start, see $demo/webservice.log" >&2
  exit 1
fi

export KELO_REGISTRY="$demo/registry.conf"
export KELO_SETTINGS="$demo/settings.conf"
export KELO_HALVEX_LOG="${KELO_HALVEX_LOG:-$demo/halvex.log}"
if [ ! -f "$KELO_REGISTRY" ]; then
  printf '[HKLM\\\\SOFTWARE\\\\Kelo\\\\KeloFenwo]\nInstall_Dir=%s\n' "$install" > "$KELO_REGISTRY"
fi
# HubPort 0: the hub takes a free port and hands it to the engine, so a busy port 5000 does not matter.
cat > "$KELO_SETTINGS" <<EOF
WebServiceSite=127.0.0.1:$web
SsoService=127.0.0.1:$sso
OnlineStatusSite=127.0.0.1:$web
MailServiceSite=127.0.0.1:$web
ReportKey=$reportkey
HttpCaFile=$ca/ca.pem
HubPort=0
EOF

headless=0
seconds=${KELO_DEMO_SECONDS:-5}
screenshot="$demo/screenshot.png"
done_file="$demo/screenshot.done"
rm -f "$done_file"
if [ -z "${DISPLAY:-}" ]; then
  headless=1
  for program in Xvfb xcompmgr import; do
    command -v "$program" >/dev/null || { echo "run.sh: $program is missing (scripts/install-deps.sh)" >&2; exit 1; }
  done
  # Xvfb picks a free display number itself and writes it to the file.
  : > "$demo/display"
  Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1024x768x24 +extension Composite 3>"$demo/display" \
    2>"$demo/xvfb.log" &
  pids+=($!)
  for _ in $(seq 600); do
    grep -q '^[0-9]' "$demo/display" && break
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  number=$(head -n1 "$demo/display")
  [ -n "$number" ] || { echo "run.sh: Xvfb did not start, see $demo/xvfb.log" >&2; exit 1; }
  export DISPLAY=":$number"
  xcompmgr 2>/dev/null &
  pids+=($!)
  # Mesa draws in software here.
  export LIBGL_ALWAYS_SOFTWARE=1
  export GDK_BACKEND=x11 NO_AT_BRIDGE=1
fi

script="${KELO_HALVEX_SCRIPT:-}"
if [ -z "$script" ]; then
  script="$demo/demo.halvex"
  {
    echo "signin demo demo"
    # The clock is started once its package has been downloaded and read.
    echo "waitfile $install/widgets/clock.fenwo"
    echo "wait 1000"
    echo "start clock 2"
    if [ "$headless" = 1 ]; then
      echo "waitfile $done_file"
      echo "signout"
      echo "wait 500"
      echo "exit"
    fi
  } > "$script"
fi
export KELO_HALVEX_SCRIPT="$script"
: > "$KELO_HALVEX_LOG"

echo "KeloFenwo: install folder $install"
echo "KeloFenwo: web service http://127.0.0.1:$web, sign-on https://127.0.0.1:$sso, account demo"
echo "KeloFenwo: management-interface events in $KELO_HALVEX_LOG"
if [ "$headless" = 0 ]; then
  echo "KeloFenwo: the clock widget appears on this desktop once signed in; stop with Ctrl-C"
else
  echo "KeloFenwo: no display; running on Xvfb $DISPLAY"
fi
"$bin/KeloFenwo" "$@" &
client=$!
pids+=("$client")
echo "$client" > "$demo/client.pid"
if [ "$headless" = 0 ]; then
  wait "$client" && status=0 || status=$?
  exit "$status"
fi
# The engine's start report for the clock, then time for the page to draw.
for _ in $(seq 600); do
  grep -q '^OnWidgetChanged 1 0 id=clock ' "$KELO_HALVEX_LOG" && break
  kill -0 "$client" 2>/dev/null || break
  sleep 0.1
done
grep -q '^OnWidgetChanged 1 0 id=clock ' "$KELO_HALVEX_LOG" ||
  echo "run.sh: the clock did not start within a minute; see $KELO_HALVEX_LOG" >&2
sleep "$seconds"
if import -window root "$screenshot" 2>"$demo/import.log"; then
  echo "KeloFenwo: screenshot saved in $screenshot"
else
  echo "run.sh: the screenshot failed, see $demo/import.log" >&2
fi
touch "$done_file"
# The script signs out and closes the client; one that hangs is ended after a grace period.
for _ in $(seq 300); do
  kill -0 "$client" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$client" 2>/dev/null; then
  echo "run.sh: the client did not end by itself; stopping it" >&2
  kill "$client" 2>/dev/null || true
fi
wait "$client" && status=0 || status=$?
echo "KeloFenwo: ended with status $status"
exit "$status"
