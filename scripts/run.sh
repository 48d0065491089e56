#!/usr/bin/env bash
# run.sh <bin folder>: the main job. Starts the client from the build folder with a private install folder.
set -euo pipefail
bin=$1
top=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -x "$bin/KeloFenwo" ]; then
  echo "KeloFenwo is not built yet; nothing to run." >&2
  exit 1
fi
shift
exec "$bin/KeloFenwo" "$@"
