#!/bin/sh
# The public header is C11 or C++11 for 64-bit targets: it compiles in both
# languages, strictly and with every warning an error, for the build's host
# and for AArch64, and its record layout checks stop a 32-bit build.
#   check_header_dialects.sh <C compiler> <C++ compiler> <include directory>
set -eu
cc=$1
cxx=$2
include=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/capi_header.XXXXXX")
trap 'rm -rf "$work"' EXIT
printf '#include "capi/capi-core/vantor_capi.h"\nint main(void) { return ZQ_STATUS_OK; }\n' >"$work/use.c"
cp "$work/use.c" "$work/use.cpp"
strict="-pedantic-errors -Wall -Wextra -Werror -fsyntax-only -I $include"

"$cc" -std=c11 $strict "$work/use.c"
"$cxx" -std=c++11 $strict "$work/use.cpp"
# Freestanding: only the compiler's own stdint.h and stdbool.h are needed,
# so no target C library has to be installed.
clang=clang-19
if command -v "$clang" >/dev/null 2>&1; then
  "$clang" --target=aarch64-linux-gnu -ffreestanding -std=c11 $strict "$work/use.c"
  "$clang" --target=aarch64-linux-gnu -ffreestanding -std=c++11 $strict "$work/use.cpp"
  if "$clang" --target=armv7a-linux-gnueabihf -ffreestanding -std=c11 -fsyntax-only -I "$include" "$work/use.c" \
    2>"$work/32-bit.txt"; then
    echo "the header compiled for a 32-bit target"
    exit 1
  fi
  if ! grep -q "zq_open_settings_t is 16 bytes" "$work/32-bit.txt"; then
    echo "a 32-bit build failed, but not on the layout checks:"
    cat "$work/32-bit.txt"
    exit 1
  fi
  echo "C11 and C++11 for the host and AArch64; refused for 32-bit ARM"
else
  echo "C11 and C++11 for the host ($clang is not installed: no cross-target checks)"
fi
