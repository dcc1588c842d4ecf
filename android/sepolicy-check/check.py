#!/usr/bin/env python3
"""Compiles android/sepolicy over a small base policy and checks what the
library needs of it and the boot-time publisher's init script
(android/zem_km_publish.rc); then shows each broken variant in BROKEN caught.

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
    "/system/bin/zem_km_publish": "publisher",
}

# Domains that load the library, as a device adds them: nothing but the
# attribute gives them access.
PROBE = """
type zem_km_probe_client, domain, coredomain;
typeattribute zem_km_probe_client zem_km_client;
type zem_km_probe_reader, domain, coredomain;
typeattribute zem_km_probe_reader zem_km_reader;
"""

# The status strings, by the names of the library's variables.
STATUS_VARIABLES = ["KM_FIPS_STATUS_UNDEFINED", "KM_FIPS_STATUS_READY", "KM_FIPS_STATUS_ERROR_INTEGRITY",
                    "KM_FIPS_STATUS_ERROR_SELFTEST", "KM_FIPS_STATUS_ERROR_PRNG"]


class Failed(Exception):
    pass


def run(*cmd, cwd):
    r = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0:
        raise Failed(f"{cmd[0]}: {(r.stderr or r.stdout).strip()}")
    return r.stdout


def library_string(src, variable):
    """A string variable's value, as the library's source spells it."""
    for path in sorted((src / "src").rglob("*.cpp")):
        m = re.search(variable + r'\s*=\s*"([^"]+)"', path.read_text())
        if m:
            return m.group(1)
    raise Failed(f"no {variable} in src/")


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


class Rules:
    """The types, attributes and rules of a compiled policy, as setools
    reads them back: read once, then asked many times."""

    def __init__(self, policy, work):
        self.attributes = {}
        for m in re.finditer(r"^\s*type\s+(\w+)\s*(?:,([^;]*))?;", run("seinfo", str(policy), "-x", "-t", cwd=work),
                             re.M):
            self.attributes[m.group(1)] = {a.strip() for a in (m.group(2) or "").split(",") if a.strip()}
        self.rules = []
        out = run("sesearch", "-A", "--dontaudit", "-T", str(policy), cwd=work)
        for m in re.finditer(r"^(\w+)\s+(\S+)\s+(\S+):(\w+)\s+(?:\{([^}]*)\}|(\S+));$", out, re.M):
            self.rules.append((m.group(1), m.group(2), m.group(3), m.group(4), set((m.group(5) or m.group(6)).split())))

    def of(self, type_):
        if type_ not in self.attributes:
            raise Failed(f"no type {type_} in the policy")
        return self.attributes[type_]

    def _matches(self, name, type_):
        return name == type_ or name in self.attributes.get(type_, ())

    def granted(self, kind, source, target, cls):
        perms = set()
        for k, s, tg, c, p in self.rules:
            if k == kind and c == cls and self._matches(s, source) and (
                    self._matches(tg, target) or (tg == "self" and source == target)):
                perms |= p
        return perms


def allowed(rules, source, target, cls, perms):
    missing = [p for p in perms if p not in rules.granted("allow", source, target, cls)]
    if missing:
        raise Failed(f"{source} lacks {cls} {' '.join(missing)} on {target}")


def refused(rules, source, target, cls, perm):
    if perm in rules.granted("allow", source, target, cls):
        raise Failed(f"{source} may {cls} {perm} on {target}")


def dontaudited(rules, source, target, cls, perm):
    if perm not in rules.granted("dontaudit", source, target, cls):
        raise Failed(f"{source}'s refused {cls} {perm} on {target} is audited")


def transition(rules, source, exec_type):
    """The domain that `source` enters when it runs a file of `exec_type`."""
    domains = rules.granted("type_transition", source, exec_type, "process")
    if len(domains) != 1:
        raise Failed(f"{source} enters no domain of its own when it runs {exec_type}")
    return domains.pop()


def init_services(rc):
    """The services of an init script, {name: (path, [options])}, and the
    commands of its actions, [(trigger, command)]."""
    services, actions, section = {}, [], None
    for line in rc.read_text().splitlines():
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        if not line[0].isspace():
            if words[0] == "service" and len(words) >= 3:
                section = ("service", words[1])
                services[words[1]] = (words[2], [])
            elif words[0] == "on" and len(words) >= 2:
                section = ("on", " ".join(words[1:]))
            else:
                raise Failed(f"{rc.name}: neither a service nor an action: {line}")
        elif section is None:
            raise Failed(f"{rc.name}: a command outside any section: {line}")
        elif section[0] == "service":
            services[section[1]][1].append(words)
        else:
            actions.append((section[1], words))
    return services, actions


def check_init_script(rc, publisher_path):
    """The publisher runs once, as no privileged user, started by init's
    "on init" action, which waits for it."""
    services, actions = init_services(rc)
    if len(services) != 1:
        raise Failed(f"{rc.name}: {len(services)} services, want the publisher alone")
    name, (path, options) = next(iter(services.items()))
    if path != publisher_path:
        raise Failed(f"{rc.name}: the service runs {path}, not the publisher {publisher_path}")
    keywords = {o[0]: o[1:] for o in options}
    for needed in ("oneshot", "disabled"):
        if needed not in keywords:
            raise Failed(f"{rc.name}: the service is not {needed}")
    if keywords.get("user", ["root"])[0] == "root":
        raise Failed(f"{rc.name}: the service runs as root")
    if "seclabel" in keywords:
        raise Failed(f"{rc.name}: the service names its domain; its file's label gives it")
    starts = [(trigger, cmd[0]) for trigger, cmd in actions if cmd[1:] == [name]]
    if starts != [("init", "exec_start")]:
        raise Failed(f"{rc.name}: {name} is started by {starts}, want exec_start in \"on init\" alone")


def check(android, src, work):
    """Raises Failed with the first fault found in the policy fragments or
    the publisher's init script."""
    sepolicy = android / "sepolicy"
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
    rules = Rules(policy, work)

    # property_contexts: the library's property, by its exact name, an enum
    # of the five status strings, in a property type of the policy.
    name = library_string(src, "KM_FIPS_PROPERTY_NAME")
    statuses = [library_string(src, v) for v in STATUS_VARIABLES]
    props = list(entries(sepolicy / "property_contexts"))
    mine = [e for e in props if e[0] == name]
    if not mine:
        raise Failed(f"property_contexts has no entry for {name}")
    for e in props:
        if len(e) == 3 or (len(e) > 3 and e[2] not in ("exact", "prefix")) or (len(e) > 4 and e[3] != "enum"):
            raise Failed(f"property_contexts: malformed entry: {' '.join(e)}")
    if len(mine) != 1 or mine[0][2:4] != ["exact", "enum"]:
        raise Failed(f"property_contexts: {name} must be one entry matched exactly, an enum: {mine}")
    if sorted(mine[0][4:]) != sorted(statuses) or len(set(mine[0][4:])) != len(mine[0][4:]):
        raise Failed(f"property_contexts: {name} takes {mine[0][4:]}, not the status strings {statuses}")
    as_files = work / "property_contexts.as_file_contexts"
    as_files.write_text("".join(f"/{re.escape(e[0])} {e[1]}\n" for e in props))
    run("setfiles", "-c", str(policy), str(as_files), cwd=work)
    prop_type = context_type(mine[0][1])
    if "property_type" not in rules.of(prop_type):
        raise Failed(f"{prop_type}, the type of {name}, is no property_type")

    # Clients read the property and set it; readers and the shell only
    # read it, and the shell's refused set leaves no denial.
    client = "zem_km_probe_client"
    publishers = [client]
    for reader in ("zem_km_probe_reader", "shell", client):
        allowed(rules, reader, prop_type, "file", ["getattr", "open", "read", "map"])
    for reader in ("zem_km_probe_reader", "shell"):
        refused(rules, reader, prop_type, "property_service", "set")
    dontaudited(rules, "shell", prop_type, "property_service", "set")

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
            for domain in (client, "zem_km_probe_reader"):
                allowed(rules, domain, label, "file", ["getattr", "open", "read", "map", "execute"])
            continue
        if "exec_type" not in rules.of(label):
            raise Failed(f"{path} is labelled {label}, which is no exec_type")
        if kind == "publisher":
            # init runs it in a system domain of its own, a client.
            domain = transition(rules, "init", label)
            missing = {"domain", "coredomain", "zem_km_client"} - rules.of(domain)
            if missing:
                raise Failed(f"the publisher's domain {domain} is no {', '.join(sorted(missing))}")
            allowed(rules, "init", label, "file", ["getattr", "open", "read", "execute"])
            allowed(rules, "init", domain, "process", ["transition"])
            allowed(rules, domain, label, "file", ["entrypoint", "open", "read", "execute", "map"])
            publishers.append(domain)
            check_init_script(android / "zem_km_publish.rc", path)

    for domain in publishers:
        allowed(rules, domain, prop_type, "property_service", ["set"])
        allowed(rules, domain, "property_socket", "sock_file", ["write"])
        allowed(rules, domain, "init", "unix_stream_socket", ["connectto"])


# Broken variants: (what, file under android/, text, replacement, and for the
# two that break only this tree's conventions, which the platform's own
# policy accepts, why). Each must be caught.
CONVENTION_EXEC = "zemkm runs in its caller's domain, and only a domain's entry point needs exec_type"
CONVENTION_LIB = "the platform lets every domain map system_file too, and labels its libraries system_lib_file"
BROKEN = [
    ("syntax error in a rule", "sepolicy/file.te", "system_file_type;", "system_file_type"),
    ("property type without property_type", "sepolicy/property.te",
     "system_internal_prop(zem_km_status_prop)", "type zem_km_status_prop, file_type;"),
    ("property_contexts names an undeclared type", "sepolicy/property_contexts", "zem_km_status_prop",
     "zem_km_state_prop"),
    ("property_contexts misses the property", "sepolicy/property_contexts", "rw.km_fips_status ",
     "rw.km_fips_state "),
    ("property matched by prefix", "sepolicy/property_contexts", "exact enum", "prefix enum"),
    ("property typed string", "sepolicy/property_contexts", "exact enum undefined ready error_integrity "
     "error_selftest error_continuity", "exact string"),
    ("property typed int", "sepolicy/property_contexts", "exact enum undefined ready error_integrity "
     "error_selftest error_continuity", "exact int"),
    ("enum without error_continuity", "sepolicy/property_contexts", " error_continuity", ""),
    ("enum with a sixth value", "sepolicy/property_contexts", "error_continuity", "error_continuity cleared"),
    ("clients cannot set the property", "sepolicy/zem_km.te", "set_prop(zem_km_client, zem_km_status_prop)", ""),
    ("clients cannot read the property", "sepolicy/zem_km.te",
     "get_prop(zem_km_client, zem_km_status_prop)\nset_prop(zem_km_client, zem_km_status_prop)",
     "allow zem_km_client zem_km_status_prop:property_service set;"),
    ("readers cannot read the property", "sepolicy/zem_km.te", "get_prop(zem_km_reader, zem_km_status_prop)", ""),
    ("readers may set the property", "sepolicy/zem_km.te", "get_prop(zem_km_reader, zem_km_status_prop)",
     "set_prop(zem_km_reader, zem_km_status_prop)"),
    ("the shell may set the property", "sepolicy/zem_km.te", "typeattribute shell zem_km_reader;",
     "set_prop(shell, zem_km_status_prop)"),
    ("the shell's refused set audited", "sepolicy/zem_km.te",
     "dontaudit shell zem_km_status_prop:property_service set;", ""),
    ("64-bit library unlabelled", "sepolicy/file_contexts", "/system/lib64/libzem_km\\.so",
     "/system/lib64/libzem_km_old\\.so"),
    ("library labelled as plain system file", "sepolicy/file_contexts",
     "/system/lib/libzem_km\\.so      u:object_r:system_lib_file:s0",
     "/system/lib/libzem_km\\.so u:object_r:system_file:s0", CONVENTION_LIB),
    ("command labelled with an undeclared type", "sepolicy/file_contexts", "zemkm_exec:s0", "zemkm_exe:s0"),
    ("command type not an exec_type", "sepolicy/file.te", "type zemkm_exec, exec_type,", "type zemkm_exec,",
     CONVENTION_EXEC),
    ("context without level", "sepolicy/file_contexts", "zemkm_exec:s0", "zemkm_exec"),
    ("publisher unlabelled", "sepolicy/file_contexts", "/system/bin/zem_km_publish ", "/system/bin/zem_km_publisher "),
    ("init does not enter the publisher's domain", "sepolicy/zem_km_publish.te",
     "init_daemon_domain(zem_km_publish)", ""),
    ("publisher's domain no system domain", "sepolicy/zem_km_publish.te", "domain, coredomain;", "domain;"),
    ("publisher no client", "sepolicy/zem_km_publish.te", "typeattribute zem_km_publish zem_km_client;", ""),
    ("publisher runs another program", "zem_km_publish.rc", "/system/bin/zem_km_publish", "/system/bin/zemkm"),
    ("publisher restarted, not oneshot", "zem_km_publish.rc", "    oneshot\n", ""),
    ("publisher runs as root", "zem_km_publish.rc", "user nobody", "user root"),
    ("publisher started on boot, after the services", "zem_km_publish.rc", "\non init\n", "\non boot\n"),
    ("init does not wait for the publisher", "zem_km_publish.rc", "exec_start zem_km_publish", "start zem_km_publish"),
]


def main():
    src = pathlib.Path(sys.argv[1]).resolve()
    work = pathlib.Path(sys.argv[2]).resolve()
    shutil.rmtree(work, ignore_errors=True)
    android = src / "android"
    try:
        check(android, src, work / "policy")
    except Failed as e:
        print(f"android/sepolicy: {e}")
        return 1
    print("android/sepolicy: compiles, contexts valid, rules as the library and the publisher need")

    failures = 0
    for i, (what, name, old, new, *convention) in enumerate(BROKEN):
        variant = work / f"broken{i}"
        shutil.copytree(android / "sepolicy", variant / "android" / "sepolicy")
        shutil.copy(android / "zem_km_publish.rc", variant / "android")
        path = variant / "android" / name
        text = path.read_text()
        if old not in text:
            print(f"  {what}: cannot make this variant, {name} has no {old!r}")
            failures += 1
            continue
        path.write_text(text.replace(old, new, 1))
        try:
            check(variant / "android", src, variant / "policy")
        except Failed as e:
            first = str(e).splitlines()[0]
            note = f" (only a convention: {convention[0]})" if convention else ""
            print(f"  caught: {what}{note}: {first[:150]}")
            continue
        print(f"  NOT CAUGHT: {what}")
        failures += 1
    print(f"{len(BROKEN) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
