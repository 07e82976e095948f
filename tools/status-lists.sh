#!/usr/bin/env bash
# Prints the README's two status lists from the tree: the pieces still marked PENDING:
# (with the function each marker sits in) and the step-table entries whose function is
# still empty.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 - <<'PY'
import pathlib, re
print("Pieces still marked PENDING: in the code:\n")
roots = ["entry", "memory", "chipset", "services", "pcie", "base", "include"]
definition = re.compile(r"^[A-Za-z_][\w:<>\*& ]*?\b(\w+)\s*\([^;]*$")
for root in roots:
    for path in sorted(pathlib.Path(root).rglob("*.cpp")):
        lines = path.read_text().splitlines()
        function = None
        for line in lines:
            m = definition.match(line)
            if m and not line.startswith(("if", "for", "while", "return", "static_assert")):
                function = m.group(1)
            if "PENDING:" in line:
                text = line.split("PENDING:", 1)[1].strip()
                where = f"`{function}` " if function else ""
                print(f"- {where}(`{path}`): {text}")
print("\nStep-table entries with no function yet (skipped by the sequencer):\n")
row = re.compile(r"/\*\s*(\d+)\s*\*/\s*Step\(nullptr /\*\s*(\w+)[^,]*,\s*(0x[0-9A-F]+),\s*(\d+),")
for line in pathlib.Path("memory/core/step_table.cpp").read_text().splitlines():
    m = row.search(line)
    if m:
        print(f"- entry {m.group(1)}: `{m.group(2)}` (post code {m.group(3)}, id {m.group(4)})")
PY
