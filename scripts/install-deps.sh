#!/usr/bin/env bash
# Installs every Debian package Vantor needs to build, test and benchmark.
# Idempotent: packages already present are left alone, and apt's lists are
# refreshed only when something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # libraries the modules link
  llvm-19-dev libboost1.81-all-dev libprotobuf-dev protobuf-compiler
  libabsl-dev nlohmann-json3-dev libtinyxml2-dev libzip-dev libxxhash-dev
  zlib1g-dev liblzma-dev
  # LLVM's static archives (Support) call zstd; llvm-19-dev pulls in the rest
  # of what they name
  libzstd-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # outside tools the tests check us against
  zip unzip xxd libxml2-utils llvm-19 clang-14 lld python3
  # the fuzz targets: libFuzzer and the sanitizers of the LLVM release linked
  clang-19 libclang-rt-19-dev
  # image hashes checked against the xxhash module
  python3-xxhash
  # the agent's tests: real recordings, and its schema from Debian's Python
  linux-perf python3-protobuf
  # the generation benchmark counts a generation's file calls
  strace
  # the tracepoint format tests compare with the kernel tools' parser
  libtraceevent-dev
  # the qerb tests: xz lists the library's .xz streams, ps names real threads
  # (and checks the agent's process list)
  xz-utils procps
  # the jitdump tests read the dumps node writes with --perf-prof
  nodejs
)

# The fuzz build compiles LLVM's DWARF readers from the Debian source package
# of the installed release (cmake/llvm_dwarf.cmake), which apt finds only
# with a deb-src entry beside each Debian entry of the machine's sources.
debian_sources=/etc/apt/sources.list.d/debian.sources
source_entries=/etc/apt/sources.list.d/debian-src.sources
refresh=0
if [ -f "$debian_sources" ] && ! grep -qs '^Types:.*deb-src' "$debian_sources" "$source_entries"; then
  echo "install-deps: adding deb-src entries in $source_entries"
  sed 's/^Types: deb$/Types: deb-src/' "$debian_sources" >"$source_entries"
  refresh=1
fi
if ! compgen -G '/var/lib/apt/lists/*_Sources*' >/dev/null; then
  refresh=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

export DEBIAN_FRONTEND=noninteractive
if ((${#missing[@]} == 0)); then
  echo "install-deps: all ${#packages[@]} packages present"
  if ((refresh)); then
    apt-get update -q
  fi
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
