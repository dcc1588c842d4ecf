#!/usr/bin/env python3
"""Compiles android/sepolicy over a small base policy and checks what the
library needs of it; then shows each broken variant in BROKEN caught.

    check.py SOURCE_DIR WORK_DIR

The fragments go through m4 with stand-ins of the platform's macros, then
checkpolicy (to a binary policy and to CIL) and secilc, as a platform build
takes them; setfiles validates the contexts files against the result, and
setools' seinfo and sesearch read the types and rules back.
"""
import pathlib
import re
import shutil
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent

# Where the platform build installs each file, and what its label must allow.
INSTALLED = {
    "/system/lib/libzem_km.so": "library",
    "/system/lib64/libzem_km.so": "library",
    "/system/bin/zemkm": "command",
}

# A domain that loads the library, as a device adds one: nothing but the
# attribute gives it access.
PROBE = """
type zem_km_probe_client, domain;
typeattribute zem_km_probe_client zem_km_client;
"""


class Failed(Exception):
    pass


def run(*cmd, cwd):
    r = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0:
        raise Failed(f"{cmd[0]}: {(r.stderr or r.stdout).strip()}")
    return r.stdout


def property_name(src):
    """The status property's name, as the library's source spells it."""
    for path in sorted((src / "src").rglob("*.cpp")):
        m = re.search(r'KM_FIPS_PROPERTY_NAME\s*=\s*"([^"]+)"', path.read_text())
        if m:
            return m.group(1)
    raise Failed("no KM_FIPS_PROPERTY_NAME in src/")


def entries(path):
    for line in path.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            yield line.split()


def context_type(context):
    parts = context.split(":")
    if len(parts) != 4 or parts[0] != "u" or parts[1] != "object_r":
        raise Failed(f"context {context} is not u:object_r:TYPE:LEVEL")
    return parts[2]


def allowed(policy, work, source, target, cls, perms):
    out = run("sesearch", "-A", "-s", source, "-t", target, "-c", cls, "-p", ",".join(perms), str(policy), cwd=work)
    granted = set()
    for line in out.splitlines():
        m = re.search(r"\{([^}]*)\}|\s(\w+);$", line)
        if m:
            granted |= set((m.group(1) or m.group(2)).split())
    missing = [p for p in perms if p not in granted]
    if missing:
        raise Failed(f"{source} lacks {cls} {' '.join(missing)} on {target}")


def attributes(policy, work, type_):
    out = run("seinfo", "-x", "-t", type_, str(policy), cwd=work)
    m = re.search(r"type\s+" + re.escape(type_) + r"\s*(?:,([^;]*))?;", out)
    if not m:
        raise Failed(f"no type {type_} in the policy")
    return {a.strip() for a in (m.group(1) or "").split(",") if a.strip()}


def check(sepolicy, src, work):
    """Raises Failed with the first fault found in the policy fragments."""
    work.mkdir(parents=True, exist_ok=True)
    fragments = sorted(sepolicy.glob("*.te"))
    (work / "probe.te").write_text(PROBE)
    policy_conf = run("m4", "-s", str(HERE / "te_macros"), str(HERE / "head.conf"), *map(str, fragments),
                      str(work / "probe.te"), str(HERE / "tail.conf"), cwd=work)
    (work / "policy.conf").write_text(policy_conf)
    run("checkpolicy", "-M", "-c", "30", "-o", "policy.bin", "policy.conf", cwd=work)
    run("checkpolicy", "-M", "-C", "-c", "30", "-o", "policy.cil", "policy.conf", cwd=work)
    run("secilc", "-m", "-M", "true", "-c", "30", "-o", "policy.secilc.bin", "-f", "/dev/null", "policy.cil", cwd=work)
    policy = work / "policy.bin"

    # property_contexts: the library's property, by its exact name, as a
    # string, in a property type of the policy.
    name = property_name(src)
    props = list(entries(sepolicy / "property_contexts"))
    mine = [e for e in props if e[0] == name]
    if not mine:
        raise Failed(f"property_contexts has no entry for {name}")
    for e in props:
        if len(e) not in (2, 4) or (len(e) == 4 and e[2] not in ("exact", "prefix")):
            raise Failed(f"property_contexts: malformed entry: {' '.join(e)}")
    if len(mine) != 1 or mine[0][2:] != ["exact", "string"]:
        raise Failed(f"property_contexts: {name} must be one entry matched exactly, of type string: {mine}")
    as_files = work / "property_contexts.as_file_contexts"
    as_files.write_text("".join(f"/{re.escape(e[0])} {e[1]}\n" for e in props))
    run("setfiles", "-c", str(policy), str(as_files), cwd=work)
    prop_type = context_type(mine[0][1])
    if "property_type" not in attributes(policy, work, prop_type):
        raise Failed(f"{prop_type}, the type of {name}, is no property_type")

    # The domains that load the library read the property and set it.
    client = "zem_km_probe_client"
    allowed(policy, work, client, prop_type, "file", ["getattr", "open", "read", "map"])
    allowed(policy, work, client, prop_type, "property_service", ["set"])
    allowed(policy, work, client, "property_socket", "sock_file", ["write"])
    allowed(policy, work, client, "init", "unix_stream_socket", ["connectto"])

    # file_contexts: valid, and each installed file labelled so that the
    # library's users can map it and the command is an executable's type.
    fc = sepolicy / "file_contexts"
    run("setfiles", "-c", str(policy), str(fc), cwd=work)
    labels = list(entries(fc))
    for path, kind in INSTALLED.items():
        matches = [e for e in labels if re.fullmatch(e[0], path)]
        if not matches:
            raise Failed(f"file_contexts labels no {path}")
        label = context_type(matches[-1][-1])
        if kind == "library":
            allowed(policy, work, client, label, "file", ["getattr", "open", "read", "map", "execute"])
        elif "exec_type" not in attributes(policy, work, label):
            raise Failed(f"{path} is labelled {label}, which is no exec_type")


# Broken variants: (what, file, text, replacement). Each must be caught.
BROKEN = [
    ("syntax error in a rule", "file.te", "system_file_type;", "system_file_type"),
    ("property type without property_type", "property.te",
     "system_internal_prop(zem_km_status_prop)", "type zem_km_status_prop, file_type;"),
    ("property_contexts names an undeclared type", "property_contexts", "zem_km_status_prop", "zem_km_state_prop"),
    ("property_contexts misses the property", "property_contexts", "rw.km_fips_status ", "rw.km_fips_state "),
    ("property matched by prefix", "property_contexts", "exact string", "prefix string"),
    ("property typed int", "property_contexts", "exact string", "exact int"),
    ("library users cannot set the property", "zem_km.te",
     "set_prop(zem_km_client, zem_km_status_prop)", ""),
    ("library users cannot read the property", "zem_km.te",
     "get_prop(zem_km_client, zem_km_status_prop)\nset_prop(zem_km_client, zem_km_status_prop)",
     "allow zem_km_client zem_km_status_prop:property_service set;"),
    ("the shell may set the property", "zem_km.te", "get_prop(shell, zem_km_status_prop)",
     "set_prop(shell, zem_km_status_prop)"),
    ("64-bit library unlabelled", "file_contexts", "/system/lib64/libzem_km\\.so", "/system/lib64/libzem_km_old\\.so"),
    ("library labelled as plain system file", "file_contexts",
     "/system/lib/libzem_km\\.so      u:object_r:system_lib_file:s0", "/system/lib/libzem_km\\.so u:object_r:system_file:s0"),
    ("command labelled with an undeclared type", "file_contexts", "zemkm_exec:s0", "zemkm_exe:s0"),
    ("command type not an exec_type", "file.te", "type zemkm_exec, exec_type,", "type zemkm_exec,"),
    ("context without level", "file_contexts", "zemkm_exec:s0", "zemkm_exec"),
]


def main():
    src = pathlib.Path(sys.argv[1]).resolve()
    work = pathlib.Path(sys.argv[2]).resolve()
    shutil.rmtree(work, ignore_errors=True)
    sepolicy = src / "android" / "sepolicy"
    try:
        check(sepolicy, src, work / "policy")
    except Failed as e:
        print(f"android/sepolicy: {e}")
        return 1
    print("android/sepolicy: compiles, contexts valid, rules as the library needs")

    failures = 0
    for i, (what, name, old, new) in enumerate(BROKEN):
        variant = work / f"broken{i}"
        shutil.copytree(sepolicy, variant / "sepolicy")
        path = variant / "sepolicy" / name
        text = path.read_text()
        if old not in text:
            print(f"  {what}: cannot make this variant, {name} has no {old!r}")
            failures += 1
            continue
        path.write_text(text.replace(old, new, 1))
        try:
            check(variant / "sepolicy", src, variant / "policy")
        except Failed as e:
            first = str(e).splitlines()[0]
            print(f"  caught: {what}: {first[:150]}")
            continue
        print(f"  NOT CAUGHT: {what}")
        failures += 1
    print(f"{len(BROKEN) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
