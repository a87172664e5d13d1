#!/usr/bin/env bash
# Installs what Vantor needs, builds both deliverables and says where they are.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release vantor-capi-core zq-collect
bin="$root/build/release/bin"
echo
echo "vantor-capi-core: $bin/libvantor-capi-core.so"
echo "zq-collect:       $bin/zq-collect"
"$bin/zq-collect"
