#!/usr/bin/env bash
# Builds the supplicant library from Debian's source package "wpa" with the system's configuration and additions.
#   build.sh OUTPUT_DIR PROJECT_DIR
# The source package is fetched once into OUTPUT_DIR/source through a private source list (the machine's own apt
# configuration stays untouched); every build unpacks it afresh (Debian's patches applied by dpkg-source), applies
# the system's patches and builds OUTPUT_DIR/libpvzwpa.a (and libpvzwpa_fixture.a for the tests).
set -euo pipefail

out=$(realpath -m "$1")
project=$(realpath "$2")
here="$project/third_party/wpa"
mkdir -p "$out"

fetch_source() {
  local apt="$out/apt" src="$out/source"
  ls "$src"/wpa_*.dsc >/dev/null 2>&1 && return 0
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$src"
  cat >"$apt/sources.list" <<SOURCES
deb-src http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian-security bookworm-security main
SOURCES
  local opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
              -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o Debug::NoLocking=1
              -o APT::Sandbox::User=root)
  apt-get "${opts[@]}" -qq update
  (cd "$src" && apt-get "${opts[@]}" -qq source --download-only wpa)
}

unpack() {
  local tree="$out/tree"
  rm -rf "$tree" "$out"/wpa_*.orig.tar.*
  dpkg-source -x "$(ls "$out"/source/wpa_*.dsc | sort -V | tail -1)" "$tree" >/dev/null
  for p in "$here"/patches/*.patch; do
    patch -s -p1 -d "$tree" <"$p"
  done
  rm -f "$out"/wpa_*.orig.tar.*
  cp "$here/supplicant.config" "$tree/wpa_supplicant/.config"
}

build() {
  local inc="$out/include"
  mkdir -p "$inc"
  for h in wpa_additions.h supplicant_run.h wpscred.h; do ln -sf "$project/src/net/$h" "$inc/$h"; done
  ln -sf "$project/tests/net/wpa_additions_fixture.h" "$inc/wpa_additions_fixture.h"
  # The objects do not depend on where the build tree is (the debug information names it relative to OUTPUT_DIR), so
  # that ccache gives a build tree of another clone or place the objects of an earlier build.
  local cc=gcc
  if command -v ccache >/dev/null; then
    cc="ccache gcc"
    export CCACHE_BASEDIR="$out" CCACHE_NOHASHDIR=true
  fi
  CFLAGS="-MMD -O2 -g -fdebug-prefix-map=$out=. -Wno-deprecated-declarations" EXTRA_CFLAGS="-I$inc" \
    make -s -C "$out/tree/wpa_supplicant" -f Makefile -f "$here/library.mk" -j "${WPA_JOBS:-4}" \
      E=true CC="$cc" BUILDDIR="$out/obj" PVZ_NET="$project/src/net" PVZ_KEEP="$here/exported.symbols" \
      PVZ_LIBRARY="$out/libpvzwpa.a" PVZ_FIXTURE="$project/tests/net/wpa_additions_fixture.c" \
      PVZ_TEST_LIBRARY="$out/libpvzwpa_fixture.a" "$out/libpvzwpa.a" "$out/libpvzwpa_fixture.a"
}

fetch_source
unpack
build
