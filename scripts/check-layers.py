#!/usr/bin/env python3
"""Checks that no #include runs back up a layer.

Every library may include its own headers and those of the libraries it
builds on (the order in the top CMakeLists.txt); nothing else. Tests,
benchmarks, fuzz targets and the programs in tools/ sit on top and are not
checked. Prints each offending include and exits 1 if there is any.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Library of a source or header, by path; render/ holds two libraries with
# the overlay between them.
RENDER_HELPERS = {"blit", "image_helpers", "geometry", "document_helpers", "writable_bits"}


def library(path):
    parts = path.parts
    top = parts[0]
    if top == "render":
        if len(parts) > 2 and parts[1] == "overlay":
            return "render_overlay"
        if len(parts) == 2 and path.stem in RENDER_HELPERS:
            return "render_helpers"
        return "render"
    return top


# What each library builds on (directly or not).
BELOW = {
    "core": set(),
    "winchannel": set(),
    "palette": {"core"},
    "imaging": {"core", "palette"},
    "design": {"core", "palette", "imaging"},
    "vector": {"core", "palette", "imaging"},
}
BELOW["document"] = {"core", "palette", "imaging", "vector"}
BELOW["render_helpers"] = BELOW["document"] | {"document"}
BELOW["render_overlay"] = BELOW["render_helpers"] | {"render_helpers"}
BELOW["render"] = BELOW["render_overlay"] | {"render_overlay"}
BELOW["pattern"] = BELOW["document"] | {"document", "design"}
BELOW["app"] = BELOW["render"] | {"render", "pattern", "design", "winchannel"}
BELOW["http"] = BELOW["app"] | {"app"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def main():
    bad = []
    for lib in BELOW:
        folder = ROOT / ("render" if lib.startswith("render") else lib)
        for f in sorted(folder.rglob("*")):
            if f.suffix not in (".cpp", ".h"):
                continue
            rel = f.relative_to(ROOT)
            if library(rel) != lib:
                continue
            for n, line in enumerate(f.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = pathlib.Path(m.group(1))
                if len(target.parts) < 2 or not (ROOT / target).exists():
                    continue  # a sibling header or a generated file
                other = library(target)
                if other != lib and other not in BELOW[lib]:
                    bad.append(f"{rel}:{n}: {lib} includes {target} of {other}, a layer above or beside it")
    for b in bad:
        print(b)
    if not bad:
        print(f"layers: every include of {', '.join(BELOW)} runs down")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
