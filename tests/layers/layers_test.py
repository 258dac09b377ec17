#!/usr/bin/env python3
"""Holds the tree to its layers as the build sees them.  A scratch build of
the tree is configured with CMake's file API on; from its code model, for
each target of a layer: the targets it links, its include directories, and
the quoted includes of its folder's files, each resolved as the compiler
resolves it.

    layers_test.py CMAKE SOURCE_DIR SCRATCH_DIR
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys

# What each layer may link and include beside itself.  include/ holds the
# public header alone, which every layer may include; the reader (engine/)
# and the writer know nothing of each other; the programs see the header's
# folder only, and link the shared library.
LINKS = {
    "common": set(),
    "engine": {"common"},
    "writer": {"common"},
    "lib": {"engine", "writer", "common"},
    "app": {"lib"},
    "mkvesk": {"lib"},
}
INCLUDES = {
    "include": set(),
    "common": {"include"},
    "engine": {"common", "include"},
    "writer": {"common", "include"},
    "lib": {"engine", "writer", "common", "include"},
    "app": {"include"},
    "mkvesk": {"include"},
}
# The reader's tests and fuzzers, which must build without the writer.
READER_TEST_FOLDERS = {"tests/engine"}
READER_TEST_TARGETS = {"replay_archive", "replay_volumes"}
# Kinds of target a dependency on which is a link, not only an order.
LINKED_KINDS = {"STATIC_LIBRARY", "OBJECT_LIBRARY", "SHARED_LIBRARY"}

QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def code_model(cmake, source, scratch):
    shutil.rmtree(scratch, ignore_errors=True)
    query = os.path.join(scratch, ".cmake", "api", "v1", "query")
    os.makedirs(query)
    open(os.path.join(query, "codemodel-v2"), "w").close()
    subprocess.run([cmake, "-S", source, "-B", scratch, "-DVESK_BUILD_TESTS=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    reply = os.path.join(scratch, ".cmake", "api", "v1", "reply")
    model = json.load(open(glob.glob(os.path.join(reply, "codemodel-v2-*.json"))[0]))
    configuration = model["configurations"][0]
    return [json.load(open(os.path.join(reply, target["jsonFile"])))
            for target in configuration["targets"]]


def folder_of(path, source):
    """The layer of a path below the tree: its first folder, or for tests
    the first two; None outside the tree."""
    relative = os.path.relpath(os.path.realpath(path), source)
    if relative.startswith(".."):
        return None
    parts = relative.split(os.sep)
    return "/".join(parts[:2]) if parts[0] == "tests" else parts[0]


def include_directories(target, source):
    directories = set()
    for group in target.get("compileGroups", []):
        for include in group.get("includes", []):
            if folder_of(include["path"], source) is not None:
                directories.add(os.path.realpath(include["path"]))
    return directories


def link_faults(targets, by_id):
    faults = []
    for target in targets:
        layer = target["paths"]["source"]
        linked = [by_id[d["id"]] for d in target.get("dependencies", [])
                  if by_id[d["id"]]["type"] in LINKED_KINDS]
        for other in linked:
            other_layer = other["paths"]["source"]
            if layer in LINKS and other_layer != layer and other_layer not in LINKS[layer]:
                faults.append(f"{target['name']} ({layer}/) links {other['name']} ({other_layer}/)")
            reader_test = layer in READER_TEST_FOLDERS or target["name"] in READER_TEST_TARGETS
            if reader_test and other_layer == "writer":
                faults.append(f"{target['name']}, a test of the reader, links the writer's {other['name']}")
    return faults


def include_path_faults(targets, source):
    faults = []
    for target in targets:
        layer = target["paths"]["source"]
        if layer not in INCLUDES:
            continue
        for directory in sorted(include_directories(target, source)):
            other_layer = folder_of(directory, source)
            if other_layer != layer and other_layer not in INCLUDES[layer]:
                faults.append(f"{target['name']} ({layer}/) has {other_layer}/ on its include path")
    return faults


def resolve(name, including_file, directories):
    for directory in [os.path.dirname(including_file)] + sorted(directories):
        candidate = os.path.join(directory, name)
        if os.path.isfile(candidate):
            return candidate
    return None


def quoted_include_faults(targets, source):
    """Every file of a layer's folder, headers too, against the include
    directories of that folder's targets."""
    directories = {}
    for target in targets:
        layer = target["paths"]["source"]
        directories.setdefault(layer, set()).update(include_directories(target, source))
    faults = []
    for layer, allowed in INCLUDES.items():
        for path in sorted(glob.glob(os.path.join(source, layer, "*"))):
            if not path.endswith((".h", ".cc", ".c")):
                continue
            with open(path, errors="replace") as text:
                names = QUOTED_INCLUDE.findall(text.read())
            for name in names:
                found = resolve(name, path, directories.get(layer, set()))
                found_layer = found and folder_of(found, source)
                if found_layer and found_layer != layer and found_layer not in allowed:
                    faults.append(f"{os.path.relpath(path, source)} includes {os.path.relpath(found, source)}")
    return faults


def main():
    cmake, source, scratch = sys.argv[1:]
    source = os.path.realpath(source)
    targets = code_model(cmake, source, scratch)
    by_id = {target["id"]: target for target in targets}
    faults = (link_faults(targets, by_id) + include_path_faults(targets, source)
              + quoted_include_faults(targets, source))
    for fault in faults:
        print(fault)
    print(f"{len(targets)} targets read, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
