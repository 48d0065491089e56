#!/usr/bin/env bash
# install-deps.sh [--packages-only]: installs the Debian packages of scripts/packages.txt that are not
# installed yet (as root, or through sudo), then fetches the movie player unless --packages-only.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -v '^\s*#' "$here/packages.txt" | sed '/^\s*$/d')
missing=()
for line in "${wanted[@]}"; do
  read -r p condition <<<"$line"
  [ "${condition:-}" = when-missing ] && command -v "$p" >/dev/null && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
install_missing() {
  [ ${#missing[@]} -eq 0 ] && return 0
  plainly() {
    echo "These Debian packages are missing: ${missing[*]}" >&2
    echo "Installing them needs root. Run, as root (or ask an administrator to):" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    echo "then run this command again." >&2
    exit 1
  }
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || plainly
    # Without a terminal sudo cannot ask for a password: it must work without one.
    [ -t 0 ] || sudo -n true 2>/dev/null || plainly
    sudo=(sudo)
  fi
  echo "installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq || plainly
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" || plainly
}
install_missing
[ "${1:-}" = --packages-only ] && exit 0
# The movie player comes from the npm registry, checked against the SHA-256 kept in the repository.
"$here/fetch-movie-player.sh"
