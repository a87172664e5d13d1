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
# The agent's banner and help. Asked for its help, it exits with 255, as it
# does whenever its command line does not ask it to run anything.
"$bin/zq-collect" --help || [ $? -eq 255 ]
