#!/usr/bin/env bash
# Installs what Vantor needs, builds both deliverables and the example client,
# says where they are, and analyses the bundled example capture.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release vantor-capi-core zq-collect zq_top_functions
bin="$root/build/release/bin"
echo
echo "vantor-capi-core: $bin/libvantor-capi-core.so"
echo "zq-collect:       $bin/zq-collect"
# The agent's banner and help. Asked for its help, it exits with 255, as it
# does whenever its command line does not ask it to run anything.
"$bin/zq-collect" --help || [ $? -eq 255 ]

# The bundled capture, analysed through the C interface: the library writes
# its database and reports into the capture directory, so a copy is opened.
capture="$root/build/release/bundled-capture"
rm -rf "$capture"
cp -r "$root/examples/bundled/capture" "$capture"
echo
"$bin/zq_top_functions" "$capture"
