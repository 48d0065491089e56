#!/usr/bin/env bash
# run.sh <bin folder> [argument]: the main job. Starts the client from the build folder with a private
# install folder, its own registry file and settings file, and the stand-in management interface.
# It runs until Ctrl-C, or until the management-interface script ($KELO_HALVEX_SCRIPT) says "exit".
set -euo pipefail
bin=$(cd "${1:?usage: run.sh <bin folder> [argument]}" && pwd)
shift
if [ ! -x "$bin/KeloFenwo" ] || [ ! -f "$bin/libHalvex.so" ]; then
  echo "KeloFenwo is not built yet; nothing to run." >&2
  exit 1
fi

# Everything the client writes stays in one private folder (never the user's real configuration).
base=${XDG_DATA_HOME:-${HOME:-}/.local/share}
if [ -z "${HOME:-}" ] && [ -z "${XDG_DATA_HOME:-}" ]; then base=$(mktemp -d); fi
demo="$base/kelofenwo-demo"
install="$demo/install"
mkdir -p "$install"
chmod 700 "$demo"

export KELO_REGISTRY="$demo/registry.conf"
export KELO_SETTINGS="$demo/settings.conf"
export KELO_HALVEX_LOG="${KELO_HALVEX_LOG:-$demo/halvex.log}"
if [ ! -f "$KELO_REGISTRY" ]; then
  umask 077
  printf '[HKLM\\\\SOFTWARE\\\\Kelo\\\\KeloFenwo]\nInstall_Dir=%s\n' "$install" > "$KELO_REGISTRY"
fi

echo "KeloFenwo: install folder $install"
echo "KeloFenwo: management-interface events in $KELO_HALVEX_LOG; stop with Ctrl-C"
exec "$bin/KeloFenwo" "$@"
