#!/usr/bin/env bash
# Fetches the movie player's tarball (scripts/movie-player.txt) into .downloads/ with `npm pack` and keeps
# it only when its SHA-256 is the one recorded there. The build unpacks it into build/bin/ruffle/.
# When npm cannot fetch it, one line says what failed and which of npm's settings to look at, npm's log
# stays in .downloads/npm-log.*/ (named on that line), and the script exits with 1.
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
# npm's log of this run goes where it can stay: kept when the fetch fails, removed when it works.
logs=$(mktemp -d "$dest/npm-log.XXXXXX")
trap 'rm -rf "$work"' EXIT
# npm's cache stays in the work folder: nothing is written into the user's home. The user's own npm
# settings (~/.npmrc: proxy, cafile) and environment (HTTPS_PROXY, NODE_EXTRA_CA_CERTS) still apply.
npm_quietly() {
  (cd "$work" && npm_config_cache="$work/cache" npm_config_logs_dir="$logs" npm_config_update_notifier=false \
    npm_config_fund=false npm_config_audit=false npm_config_loglevel=warn npm "$@")
}
echo "fetch-movie-player: fetching $package@$version with npm"
if ! npm_quietly pack "$package@$version" --pack-destination "$work" >/dev/null; then
  # An npm that does not know logs-dir writes its log into the cache.
  if [ -z "$(ls -A "$logs")" ] && [ -d "$work/cache/_logs" ]; then
    mv "$work/cache/_logs/"* "$logs/" 2>/dev/null || true
  fi
  log=$(ls -t "$logs"/*.log 2>/dev/null | head -n 1 || true)
  [ -n "$log" ] || log="(npm wrote none)"
  code=$(grep -ho 'error code [A-Za-z0-9_]*' "$logs"/*.log 2>/dev/null | head -n 1 | sed 's/^error code //' || true)
  registry=$(npm_config_logs_max=0 npm_quietly config get registry 2>/dev/null || echo "the npm registry")
  case "$code" in
    *CERT* | *SELF_SIGNED* | *UNABLE_TO_VERIFY* | *UNABLE_TO_GET_ISSUER*)
      echo "fetch-movie-player: the certificate of $registry was not trusted ($code), as when a proxy" \
        "presents its own: give npm that proxy's CA with 'npm config set cafile /path/to/ca.pem' (or" \
        "export NODE_EXTRA_CA_CERTS=/path/to/ca.pem), then run this again; npm's log: $log" >&2 ;;
    ECONNREFUSED | ENETUNREACH | EHOSTUNREACH | ENOTFOUND | EAI_AGAIN | ETIMEDOUT | ECONNRESET | \
      ESOCKETTIMEDOUT | ERR_SOCKET_TIMEOUT | EPROTO)
      echo "fetch-movie-player: could not reach $registry to fetch $package@$version ($code): behind a" \
        "proxy, name it with 'npm config set proxy http://HOST:PORT' and 'npm config set https-proxy" \
        "http://HOST:PORT' (or export HTTPS_PROXY=http://HOST:PORT), then run this again; npm's log: $log" >&2 ;;
    *)
      echo "fetch-movie-player: npm could not fetch $package@$version from $registry (${code:-no error" \
        "code}): check npm's proxy and CA settings ('npm config set proxy', 'https-proxy', 'cafile', or" \
        "HTTPS_PROXY / NODE_EXTRA_CA_CERTS), then run this again; npm's log: $log" >&2 ;;
  esac
  exit 1
fi
rm -rf "$logs"
got="$work/ruffle-rs-ruffle-$version.tgz"
if ! matches "$got"; then
  echo "fetch-movie-player: $package@$version does not have the recorded SHA-256; not used" >&2
  exit 1
fi
mv "$got" "$file"
echo "fetch-movie-player: $package@$version"
