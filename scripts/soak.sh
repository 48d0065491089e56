#!/usr/bin/env bash
# soak.sh [minutes] [bin folder]: the demo road (scripts/run.sh, on its own Xvfb screen) with five widgets
# running for a while (default 10 minutes), sampling the CPU time, resident memory and open descriptors of
# every process of the run (client, engine, its web processes, the peers, the X server) every
# $KELO_SOAK_SAMPLE seconds (default 10). It prints one line per sample and, at the end, the figures of the
# first minute after the start-up against those of the last minute: a process whose memory, descriptors
# or CPU use grow past a small allowance is named and the script ends with 1. Not part of the tests.
#
# The demo folder is $KELO_SOAK_HOME/kelofenwo-demo (default build/soak/), so the user's own demo stays as
# it is. The four widgets besides the clock are copies of its package, installed and started through the
# running client as a browser helper would: SchemeCommands handed to it by a second run.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-10}
bin=$(cd "${2:-$top/build/bin}" && pwd)
interval=${KELO_SOAK_SAMPLE:-10}
export XDG_DATA_HOME=${KELO_SOAK_HOME:-$top/build/soak}
unset DISPLAY
demo="$XDG_DATA_HOME/kelofenwo-demo"
rm -rf "$demo"
mkdir -p "$demo"
log="$demo/halvex.log"
soaklog="$XDG_DATA_HOME/soak.log"
: > "$soaklog"
say() { echo "$*" | tee -a "$soaklog"; }

# The built-in headless script signs out at the screenshot, which comes only at the end of the soak.
done_file="$demo/screenshot.done"
cat > "$XDG_DATA_HOME/soak.halvex" <<EOF
signin demo demo
waitfile $demo/install/widgets/clock.fenwo
wait 1000
start clock 2
waitfile $done_file
signout
wait 500
exit
EOF
settle=60
KELO_HALVEX_SCRIPT="$XDG_DATA_HOME/soak.halvex" KELO_DEMO_SECONDS=$((minutes * 60 + 3600)) \
  "$top/scripts/run.sh" "$bin" > "$XDG_DATA_HOME/run.log" 2>&1 &
run=$!
# run.sh waits in a sleep until its screenshot: that sleep is ended, and run.sh then takes the screenshot,
# lets the script sign out and close the client, and ends its peers and X server.
finish() {
  local p
  touch "$done_file"
  for p in $(cat /proc/$run/task/*/children 2>/dev/null); do
    [ "$(cat /proc/$p/comm 2>/dev/null)" = sleep ] && kill "$p" 2>/dev/null
  done
  for _ in $(seq 300); do kill -0 $run 2>/dev/null || break; sleep 0.1; done
  kill $run 2>/dev/null || true
  wait $run 2>/dev/null || true
}
trap finish EXIT

wait_for() {  # pattern in the event log, seconds
  for _ in $(seq $(($2 * 10))); do
    grep -q "$1" "$log" 2>/dev/null && return 0
    kill -0 $run 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
wait_for '^OnWidgetChanged 1 0 id=clock ' 120 || { say "soak: the clock did not start; see $XDG_DATA_HOME/run.log"; exit 1; }

# Four more widgets: the clock's package under other ids, installed and started by SchemeCommands.
uid=1001
for n in 2 3 4 5; do
  package="$demo/install/widgets/clock$n.fenwo"
  cp "$bin/demo/clock.fenwo" "$package"
  "$top/scripts/run.sh" "$bin" "KeloFenwo://|method=301|id=clock$n|usr=$uid|version=1.1|file=$package|" \
    >> "$XDG_DATA_HOME/run.log" 2>&1
  "$top/scripts/run.sh" "$bin" "KeloFenwo://|method=302|id=clock$n|usr=$uid|" >> "$XDG_DATA_HOME/run.log" 2>&1
  wait_for "^OnWidgetChanged 1 0 id=clock$n " 60 || { say "soak: clock$n did not start"; exit 1; }
done
say "soak: five widgets run; sampling every ${interval}s for $minutes minutes after ${settle}s of settling"

# Every process of the run: run.sh's descendants.
tree() {
  local pids=($run) i=0 p
  while [ $i -lt ${#pids[@]} ]; do
    for p in $(cat /proc/"${pids[$i]}"/task/*/children 2>/dev/null); do pids+=("$p"); done
    i=$((i + 1))
  done
  echo "${pids[@]:1}"
}
ticks=$(getconf CLK_TCK)
declare -A last_cpu=()
sample() {  # prints "name pid cpu% rss_kB fds" per process
  local pid name cpu rss fds stat
  for pid in $(tree); do
    [ -r /proc/$pid/stat ] || continue
    name=$(cat /proc/$pid/comm 2>/dev/null) || continue
    [ "$name" = bash ] || [ "$name" = sleep ] || [ "$name" = cat ] && continue
    stat=$(sed 's/^.*) //' /proc/$pid/stat 2>/dev/null) || continue
    cpu=$(echo "$stat" | awk '{print $12 + $13}')
    rss=$(awk '/^VmRSS:/{print $2}' /proc/$pid/status 2>/dev/null)
    fds=$(ls /proc/$pid/fd 2>/dev/null | wc -l)
    local used=$((cpu - ${last_cpu[$pid]:-$cpu}))
    last_cpu[$pid]=$cpu
    echo "$name $pid $(awk -v u=$used -v t=$ticks -v s=$interval 'BEGIN{printf "%.1f", 100 * u / t / s}') ${rss:-0} $fds"
  done
}
sample > /dev/null
sleep "$settle"
sample > /dev/null
samples=$((minutes * 60 / interval))
: > "$XDG_DATA_HOME/samples"
for i in $(seq "$samples"); do
  sleep "$interval"
  kill -0 $run 2>/dev/null || { say "soak: the run ended early; see $XDG_DATA_HOME/run.log"; exit 1; }
  sample > "$XDG_DATA_HOME/sample"  # not in a pipe: the CPU times it keeps must stay
  sed "s/^/$i /" "$XDG_DATA_HOME/sample" >> "$XDG_DATA_HOME/samples"
  say "soak: $(date +%T) sample $i/$samples: $(awk -v i=$i '$1 == i {printf "%s %s%% %dMB %dfd; ", $2, $4, $5 / 1024, $6}' "$XDG_DATA_HOME/samples")"
done

# First minute against last minute, per process: mean CPU, largest memory and descriptor count.
per_minute=$((60 / interval))
[ "$per_minute" -ge 1 ] || per_minute=1
verdict=$(awk -v n="$samples" -v m="$per_minute" '
  { key = $2 " " $3; early = ($1 <= m); late = ($1 > n - m)
    if (early) { ec[key] += $4; en[key]++; if ($5 > er[key]) er[key] = $5; if ($6 > ef[key]) ef[key] = $6 }
    if (late)  { lc[key] += $4; ln[key]++; if ($5 > lr[key]) lr[key] = $5; if ($6 > lf[key]) lf[key] = $6 } }
  END {
    bad = 0
    for (key in en) {
      if (!(key in ln)) { printf "soak: %s: gone before the end\n", key; bad = 1; continue }
      c0 = ec[key] / en[key]; c1 = lc[key] / ln[key]
      grow = (lr[key] > er[key] * 1.10 + 8192) || (lf[key] > ef[key] + 4) || (c1 > c0 * 1.5 + 2)
      printf "soak: %-22s first minute: %5.1f%% CPU %7d kB %3d fds; last minute: %5.1f%% CPU %7d kB %3d fds%s\n",
             key, c0, er[key], ef[key], c1, lr[key], lf[key], grow ? "  GROWS" : ""
      if (grow) bad = 1
    }
    print bad ? "soak: FAILED: figures grow" : "soak: passed: nothing grows"
  }' "$XDG_DATA_HOME/samples")
say "$verdict"
echo "$verdict" | tail -n 1 | grep -q passed
