# The tests as CTest lists them (ctest --show-only=json-v1), split into
# those that run inside the target CPU's lab and those read on the build
# host: one line each, "NAME DIR ENV COMMAND...", every field quoted for sh.
# The valgrind tests are left out (there is no valgrind for the target).
# Which tests there are is CTest's choice: the quick tier asks it for those
# labelled cross_quick.
#
#   split_tests.py WORK_DIR
#
# Reads WORK_DIR/tests.json, writes WORK_DIR/vm_tests and WORK_DIR/host_tests.
import json
import os
import shlex
import sys


def main():
    work = sys.argv[1]
    vm, host = [], []
    with open(os.path.join(work, "tests.json")) as f:
        tests = json.load(f)["tests"]
    for t in tests:
        name, cmd = t["name"], t.get("command", [])
        if not cmd or os.path.basename(cmd[0]) == "valgrind":
            continue
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        env = " ".join(shlex.quote(e) for e in props.get("ENVIRONMENT", []))
        line = "%s %s %s %s" % (shlex.quote(name), shlex.quote(props.get("WORKING_DIRECTORY", "/")),
                                shlex.quote(env), " ".join(shlex.quote(c) for c in cmd))
        with open(cmd[0], "rb") as f:
            (vm if f.read(4) == b"\x7fELF" else host).append(line)
    for name, lines in (("vm_tests", vm), ("host_tests", host)):
        with open(os.path.join(work, name), "w") as f:
            f.write("".join(line + "\n" for line in lines))


main()
