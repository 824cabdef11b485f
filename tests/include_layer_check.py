#!/usr/bin/env python3
"""Fails when an include runs from a lower layer of src/ to a higher one, or when a layer includes a
library it must reach through a lower one (the shell and the toolkit).

The layers, top to bottom; a file may include its own layer and those below it, never one above:
an upward include is a facade called from below (or a cycle in waiting), which the next change
in the higher layer breaks without the lower one's tests noticing.

Usage: include_layer_check.py <src dir>
"""
import os
import re
import sys

# One line per layer, top first; each entry is a folder under src/ or a file stem with its own layer.
LAYERS = [
    ["app_shell"],
    ["LumorelPlugin/LumorelPlugin", "LumorelPlugin/plugin_startup"],
    ["LumorelPlugin/calls"],
    ["LumorelPlugin/splash", "LumorelPlugin/preview", "LumorelPlugin/menu", "LumorelPlugin/cycle"],
    ["LumorelPlugin/readiness"],
    ["LumorelPlugin/startup"],
    ["LumorelPlugin/OveloUpdater"],
    ["LumorelPlugin/manifest", "LumorelPlugin/stats", "LumorelPlugin/crypto", "LumorelPlugin/channels"],
    ["LumorelPlugin/delay", "LumorelPlugin/store", "LumorelPlugin/bundle"],
    ["LumorelPlugin/service"],
    ["LumorelPlugin/diagnostics", "secure_storage"],
    ["platform"],
]

# Upward includes still to be removed, each with what keeps it; one that no longer exists fails the
# check too, so the list only shrinks.
PENDING = {
    ("LumorelPlugin/bundle/archive_download.h", "LumorelPlugin/crypto/crypto_cipher.h"):
        "the archive download decrypts and digests with the cipher; it moves above crypto/ when its "
        "download is split into named steps",
    ("LumorelPlugin/bundle/archive_download.cpp", "LumorelPlugin/crypto/running_checksum.h"):
        "as above",
    ("LumorelPlugin/bundle/bundle_storage.cpp", "LumorelPlugin/manifest/cache_tidying.h"):
        "the start-up clean-up's cache eviction runs through bundle storage; the file cache's tidying "
        "moves to the clean-up or the cache moves below bundle/",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s+<([^>]+)>')

# Libraries a layer reaches only through a lower one: the shell's GTK, WebKitGTK and GLib calls are made
# behind platform/gtk, so that the shell reads as the app's life cycle and the toolkit can be faked.
TOOLKIT = re.compile(r"^(gtk|gdk|gio|glib|gobject|webkit|libsoup)[-/.\w]*")
SYSTEM_RULES = {"app_shell": (TOOLKIT, "platform/gtk")}


def layer_of(relative):
    """(layer index, name) of a path relative to src/ (index 0 is the top), or (None, None)."""
    stem = os.path.splitext(relative)[0]
    for index, names in enumerate(LAYERS):
        for name in names:
            if stem == name or relative.startswith(name + "/"):
                return index, name
    return None, None


def main():
    if len(sys.argv) != 2 or not os.path.isdir(sys.argv[1]):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    src = os.path.realpath(sys.argv[1])
    upward, unplaced, files, pending_seen = [], [], 0, set()
    for folder, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, src)
            own, own_name = layer_of(relative)
            if own is None:
                unplaced.append(relative)
                continue
            files += 1
            with open(path, encoding="utf-8") as text:
                for number, line in enumerate(text, 1):
                    system = SYSTEM_INCLUDE.match(line)
                    rule = SYSTEM_RULES.get(own_name)
                    if system and rule and rule[0].match(system.group(1)):
                        upward.append(f"{relative}:{number}: includes <{system.group(1)}> (only through {rule[1]})")
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = match.group(1)
                    # Includes relative to the file's own folder stay within it.
                    if not os.path.exists(os.path.join(src, target)):
                        continue
                    theirs, their_name = layer_of(target)
                    if theirs is not None and theirs < own:
                        if (relative, target) in PENDING:
                            pending_seen.add((relative, target))
                            continue
                        upward.append(f"{relative}:{number}: includes {target} ({own_name} is below {their_name})")
    for relative in unplaced:
        print(f"{relative}: in no layer; add its folder to the layers in {sys.argv[0]}", file=sys.stderr)
    for line in upward:
        print(line, file=sys.stderr)
    stale = [pair for pair in PENDING if pair not in pending_seen]
    for relative, target in stale:
        print(f"{relative} no longer includes {target}: remove it from PENDING in {sys.argv[0]}", file=sys.stderr)
    if upward or unplaced or stale:
        print(f"{len(upward)} include(s) against the layers, {len(unplaced)} file(s) in no layer", file=sys.stderr)
        return 1
    print(f"no upward include among {files} files ({len(PENDING)} pending, listed in the check)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
