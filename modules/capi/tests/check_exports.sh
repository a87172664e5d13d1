#!/bin/sh
# Compares the shared library's defined dynamic symbols with the list of
# exported functions, and checks that the header declares each of them.
#   check_exports.sh <library> <list of exported functions> <public header>
set -eu
library=$1
expected=$2
header=$3

# Only global and weak symbols are exports (upper-case types). The linker may
# also keep local entries in the table, for names that a linked shared
# library (LLVM's) defines as well; nothing outside can bind to those.
actual=$(nm -D --defined-only "$library" | awk '$2 ~ /^[A-Z]$/ { print $NF }' | sort)
wanted=$(sort "$expected")
if [ "$actual" != "$wanted" ]; then
  echo "dynamic symbols of $library differ from $expected (-wanted +actual):"
  printf '%s\n' "$wanted" >"${TMPDIR:-/tmp}/capi_exports_wanted.$$"
  printf '%s\n' "$actual" | diff "${TMPDIR:-/tmp}/capi_exports_wanted.$$" - || true
  rm -f "${TMPDIR:-/tmp}/capi_exports_wanted.$$"
  exit 1
fi

# Declarations may span lines: read the header as one line.
declarations=$(tr '\n' ' ' <"$header")
missing=0
for name in $wanted; do
  if ! printf '%s' "$declarations" | grep -Eq "ZQ_API [^;]*[ *]$name\("; then
    echo "$name is exported but not declared in $header"
    missing=1
  fi
done
[ "$missing" -eq 0 ]
echo "$(printf '%s\n' "$wanted" | wc -l) exported functions, all declared"
