#!/usr/bin/env python3
"""Checks the include order of src/ (see src/README.md).

Every folder of src/ sits on a layer; a file may include its own folder and the layers below its own,
never a layer above nor a sibling on the same layer. A folder's commands.cpp / commands.hpp (its adapter
to the dispatcher) counts on the subsystem layer even where the folder itself sits lower.

  check_layers.py SRC            prints every include against the order; exit 1 when there is one
  check_layers.py --self-test SRC  shows that wrong includes are caught (in a copy, SRC untouched)
"""
import os
import re
import shutil
import sys
import tempfile

# Lowest first. Folders on one line share a layer and may not include one another.
LAYERS = [
    ["lib"],
    ["port", "config"],
    ["dispatch"],
    ["vault", "hostkey"],
    ["state"],
    ["ssh", "pty", "rdp", "workspace", "shortcut", "web"],
    ["files", "tunnel"],
    ["app"],
    ["shell"],
]
SUBSYSTEM_LAYER = 5
COMMAND_ADAPTERS = {"commands.cpp", "commands.hpp"}

RANK = {folder: i for i, row in enumerate(LAYERS) for folder in row}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def unit_of(rel_path):
    """The top folder of a path relative to src/ (config/ lives beside src/ and is named alike)."""
    parts = rel_path.replace(os.sep, "/").split("/")
    return parts[0] if len(parts) > 1 else None


def rank_of_file(rel_path):
    unit = unit_of(rel_path)
    rank = RANK.get(unit)
    if rank is not None and os.path.basename(rel_path) in COMMAND_ADAPTERS:
        rank = max(rank, SUBSYSTEM_LAYER)
    return rank


def violations(src_root):
    found = []
    for dirpath, _, files in os.walk(src_root):
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp", ".h")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src_root)
            unit = unit_of(rel)
            if unit is None:
                found.append(f"{rel}: files belong in a folder of a layer")
                continue
            if unit not in RANK:
                found.append(f"{rel}: folder {unit}/ has no layer (add it to the order in src/README.md)")
                continue
            own = rank_of_file(rel)
            with open(path, encoding="utf-8", errors="replace") as f:
                for lineno, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    tunit = unit_of(target)
                    if tunit is None or tunit == unit:
                        continue
                    trank = RANK.get(tunit)
                    if trank is None:
                        found.append(f"{rel}:{lineno}: includes {target}, outside every layer")
                    elif trank >= own:
                        where = "a sibling on its own layer" if trank == own else "a higher layer"
                        found.append(f"{rel}:{lineno}: {unit}/ includes {target} from {where}")
    return found


def self_test(src_root):
    """Copies src/, adds wrong includes one at a time and expects each to be reported."""
    cases = [
        ("lib/error.hpp", '#include "state/app_state.hpp"'),       # ground reaching the roof
        ("port/shell.hpp", '#include "dispatch/dispatcher.hpp"'),  # port above the dispatcher
        ("vault/vault.hpp", '#include "hostkey/known_hosts.hpp"'), # sibling trust services
        ("vault/vault.cpp", '#include "state/app_state.hpp"'),     # a service reaching its owner
        ("ssh/terminal.cpp", '#include "rdp/session.hpp"'),        # sibling subsystems
        ("state/app_state.hpp", '#include "app/startup.hpp"'),     # state reaching the root
    ]
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, "src")
        shutil.copytree(src_root, copy)
        if violations(copy):
            print("self-test: the tree itself does not pass")
            return False
        for rel, line in cases:
            path = os.path.join(copy, rel)
            with open(path, encoding="utf-8") as f:
                original = f.read()
            with open(path, "w", encoding="utf-8") as f:
                f.write(line + "\n" + original)
            if not violations(copy):
                print(f"self-test: {line} in {rel} was not reported")
                ok = False
            with open(path, "w", encoding="utf-8") as f:
                f.write(original)
    return ok


def main(argv):
    if len(argv) == 3 and argv[1] == "--self-test":
        ok = self_test(argv[2])
        print("self-test passed" if ok else "self-test failed")
        return 0 if ok else 1
    if len(argv) != 2:
        print(__doc__)
        return 2
    found = violations(argv[1])
    for v in found:
        print(v)
    print(f"{len(found)} includes against the layer order")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
