#!/usr/bin/env bash
# Fetches the movie player's tarball (scripts/movie-player.txt) into .downloads/ with `npm pack` and keeps
# it only when its SHA-256 is the one recorded there. The build unpacks it into build/bin/ruffle/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
field() { sed -n "s/^$1=//p" "$top/scripts/movie-player.txt"; }
package=$(field package)
version=$(field version)
sha=$(field sha256)
dest="$top/.downloads"
file="$dest/ruffle-rs-ruffle-$version.tgz"
matches() { [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$sha" ]; }
matches "$file" && exit 0
if ! command -v npm >/dev/null; then
  echo "fetch-movie-player: npm is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
mkdir -p "$dest"
work=$(mktemp -d "$dest/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
# npm's cache and logs stay in the work folder: nothing is written into the user's home.
(cd "$work" && npm_config_cache="$work/cache" npm_config_update_notifier=false npm_config_fund=false \
  npm_config_audit=false npm_config_loglevel=warn npm pack "$package@$version" --pack-destination "$work" >/dev/null)
got="$work/ruffle-rs-ruffle-$version.tgz"
if ! matches "$got"; then
  echo "fetch-movie-player: $package@$version does not have the recorded SHA-256; not used" >&2
  exit 1
fi
mv "$got" "$file"
echo "fetch-movie-player: $package@$version"
