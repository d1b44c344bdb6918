#!/bin/sh
# fetch-lua-source.sh DEST: unpack Debian's lua5.4 source package into DEST
# through apt's source mechanism (for the MinGW build, which has no Lua).
# Adds deb-src entries mirroring the configured Debian deb entries when none
# exist, installs dpkg-dev when missing. Prints the unpacked folder.
set -eu
dest=${1:?usage: fetch-lua-source.sh DEST}
mkdir -p "$dest"
found=$(ls -d "$dest"/lua5.4-*/src 2>/dev/null | head -n 1 || true)
if [ -n "$found" ] && [ -f "$found/lapi.c" ]; then
  dirname "$found"
  exit 0
fi
SUDO=
[ "$(id -u)" = 0 ] || SUDO=sudo

# as the invoking user: apt-get source reads the entries with that user's rights
has_src() {
  grep -rqsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null
}
if ! has_src; then
  out=/etc/apt/sources.list.d/qv-deb-src.sources
  tmp=$(mktemp)
  # deb822 stanzas of type deb become deb-src stanzas with the same fields.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    [ "$f" = "$out" ] && continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*deb/ && /debian-archive-keyring/ {
           sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f" >> "$tmp"
  done
  # one-line format: deb lines become deb-src lines.
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]\+\(.*\)$/deb-src \1/p' /etc/apt/sources.list > "$tmp.list"
  fi
  # world-readable like every apt source: apt-get source runs as the user
  [ -s "$tmp" ] && $SUDO install -m 0644 "$tmp" "$out"
  [ -s "$tmp.list" ] 2>/dev/null && $SUDO install -m 0644 "$tmp.list" /etc/apt/sources.list.d/qv-deb-src.list
  rm -f "$tmp" "$tmp.list"
  has_src || { echo "fetch-lua-source: no Debian deb entry to mirror as deb-src" >&2; exit 1; }
  echo "fetch-lua-source: added deb-src entries under /etc/apt/sources.list.d/; updating the package lists (about 10 s)" >&2
  $SUDO apt-get update -qq >&2
elif ! apt-get source --print-uris lua5.4 >/dev/null 2>&1; then
  $SUDO apt-get update -qq >&2
fi
command -v dpkg-source >/dev/null 2>&1 || $SUDO apt-get install -y -qq dpkg-dev >&2
(cd "$dest" && apt-get source -qq lua5.4 >&2)
found=$(ls -d "$dest"/lua5.4-*/src 2>/dev/null | head -n 1 || true)
[ -n "$found" ] && [ -f "$found/lapi.c" ] || { echo "fetch-lua-source: lua5.4 source not unpacked in $dest" >&2; exit 1; }
dirname "$found"
