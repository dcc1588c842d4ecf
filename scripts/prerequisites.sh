# Sourced by scripts/demo and scripts/test: what a fresh Debian or Ubuntu
# machine with git, a C++ compiler and CMake lacks, installed with apt-get
# when running as root, or else the exact command to run, then exit 2.

# missing_packages PACKAGE...: those of the Debian packages that are not
# installed for this machine's architecture (an i386 copy alone does not
# count); none where there is no dpkg (another system: CMake then says what
# it cannot find).
missing_packages() {
    command -v dpkg-query >/dev/null 2>&1 || return 0
    native=$(dpkg --print-architecture)
    for package in "$@"; do
        if ! dpkg-query -W -f '${db:Status-Status} ${Architecture}\n' "$package" 2>/dev/null |
            grep -Eqx "installed ($native|all)"; then
            printf ' %s' "$package"
        fi
    done
}

# install_packages WHAT PACKAGE...: installs the packages, which WHAT needs.
install_packages() {
    what=$1
    shift
    [ $# -gt 0 ] || return 0
    if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
        echo "== Debian packages that $what needs are not installed; as root, run" >&2
        echo "     apt-get install $*" >&2
        echo "   then this command again." >&2
        exit 2
    fi
    echo "== Installing what $what needs: apt-get install $*"
    apt_log=$(mktemp "${TMPDIR:-/tmp}/zemkm-apt.XXXXXX")
    if { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@"; } \
        >"$apt_log" 2>&1; then
        rm -f "$apt_log"
        echo "   installed"
    else
        tail -n 20 "$apt_log" >&2
        rm -f "$apt_log"
        echo "== apt-get failed; the lines above end its output." >&2
        exit 2
    fi
}
