#!/bin/sh
# OpenBLAS's OpenMP build for the benchmark's expert rows, from Debian's
# package, unpacked into .bench-deps/openblas (not installed: installed, it
# would become R's BLAS as well). Best effort: without apt-get or a
# download, the benchmark runs and skips those rows with a note.
dest=.bench-deps/openblas
have() { ls "$dest"/usr/lib/*/openblas-openmp/libopenblas.so.0 >/dev/null 2>&1; }
have && exit 0
if ! command -v apt-get >/dev/null 2>&1 || ! command -v dpkg >/dev/null 2>&1; then
  echo "bench: no apt-get/dpkg here; OpenBLAS rows need MORVELAN_OPENBLAS"
  exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
get() { (cd "$tmp" && apt-get download libopenblas0-openmp) >/dev/null 2>&1; }
if ! get; then
  # a fresh machine may not have the package lists yet
  apt-get update >/dev/null 2>&1 || true
  get || { echo "bench: could not download libopenblas0-openmp; OpenBLAS rows skipped"; exit 0; }
fi
mkdir -p "$dest"
dpkg -x "$tmp"/libopenblas0-openmp_*.deb "$dest"
have && echo "bench: OpenBLAS (OpenMP build) unpacked into $dest"
