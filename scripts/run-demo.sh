#!/usr/bin/env bash
# Installs what the build needs, builds Korvane, then runs a real console scan of a folder
# in which it first writes the EICAR test file: the detection needs no API key.
# Run from the build tree, the program keeps its data at the top of the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake --preset dev
cmake --build build -j"$(nproc)" --target korvane korvane-gui

demo=$(mktemp -d "${TMPDIR:-/tmp}/korvane-demo-XXXXXX")
# Written from pieces, so that this script is no test file itself.
printf '%s%s%s' 'X5O!P%@AP' '[4\PZX54(P^)7CC)7}$EICAR-STANDARD-' 'ANTIVIRUS-TEST-FILE!$H+H*' \
    > "$demo/eicar_demo.com"
printf 'Un fichier ordinaire.\n' > "$demo/lisez-moi.txt"
./build/korvane scan --path "$demo"
echo
./build/korvane list
rm -rf "$demo"
