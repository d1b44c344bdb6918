#!/bin/sh
# fetch-deb-source.sh PACKAGE DEST MARKER: unpack Debian's source package PACKAGE into DEST
# through apt's source mechanism (for the MinGW build, which has no Debian libraries) and
# print the unpacked folder: the one holding MARKER (a path inside it, e.g. src/lapi.c).
# Adds deb-src entries mirroring the configured Debian deb entries when none exist,
# installs dpkg-dev when missing. When the Debian part of a package cannot be fetched,
# the upstream tarball apt got is unpacked alone (the sources are the same).
set -eu
usage="usage: fetch-deb-source.sh PACKAGE DEST MARKER"
pkg=${1:?$usage}
dest=${2:?$usage}
marker=${3:?$usage}
mkdir -p "$dest"
unpacked() { for d in "$dest"/*/; do [ -f "$d$marker" ] && { echo "${d%/}"; return 0; }; done; return 1; }
unpacked && exit 0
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
  has_src || { echo "fetch-deb-source: no Debian deb entry to mirror as deb-src" >&2; exit 1; }
  echo "fetch-deb-source: added deb-src entries under /etc/apt/sources.list.d/; updating the package lists (about 10 s)" >&2
  $SUDO apt-get update -qq >&2
elif ! apt-get source --print-uris "$pkg" >/dev/null 2>&1; then
  $SUDO apt-get update -qq >&2
fi
command -v dpkg-source >/dev/null 2>&1 || $SUDO apt-get install -y -qq dpkg-dev >&2
if ! (cd "$dest" && apt-get source -qq "$pkg" >&2); then
  for t in "$dest/${pkg}"_*.orig.tar.*; do
    [ -f "$t" ] && tar -xf "$t" -C "$dest"
  done
fi
unpacked || { echo "fetch-deb-source: $pkg source not unpacked in $dest" >&2; exit 1; }
