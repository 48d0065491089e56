# Sourced by setup.sh and sanitize.sh: one line as each long phase starts and one as it ends, with the
# clock time and how long it took, so that no long stretch passes without saying what runs.
#   phase_begin NAME          "== NAME: started 17:02:11"
#   phase_end NAME [STATUS]   "== NAME: done 17:05:40, after 3 min 29 s" (or "FAILED (exit N) ...")
declare -gA kelo_phase_started=()
phase_begin() {
  kelo_phase_started[$1]=$SECONDS
  echo "== $1: started $(date +%H:%M:%S)"
}
phase_end() {
  local took=$((SECONDS - ${kelo_phase_started[$1]:-$SECONDS})) verdict=done
  [ "${2:-0}" -eq 0 ] || verdict="FAILED (exit $2)"
  echo "== $1: $verdict $(date +%H:%M:%S), after $((took / 60)) min $((took % 60)) s"
}
