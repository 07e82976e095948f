#!/usr/bin/env bash
# Prints the README's two status lists from the tree: the flow pieces still marked
# PENDING: and the step-table entries whose function is still empty.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "Pieces still marked PENDING: in the code:"
echo
grep -rn "PENDING:" --include=*.cpp --include=*.h entry memory chipset services pcie base include |
  sed -E 's/^([^:]*):[0-9]+:.*PENDING: */- `\1`: /'
echo
echo "Step-table entries with no function yet (skipped by the sequencer):"
echo
grep -E '^ *\/\* *[0-9]+ \*\/ Step\(nullptr' memory/core/step_table.cpp |
  sed -E 's/^ *\/\* *([0-9]+) \*\/ Step\(nullptr \/\* *([A-Za-z0-9]+)[^,]*, (0x[0-9A-F]+), *([0-9]+),.*/- entry \1: `\2` (post code \3, id \4)/'
