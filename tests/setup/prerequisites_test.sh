#!/bin/sh
# scripts/prerequisites.sh against stand-ins for dpkg, dpkg-query, id and
# apt-get: which packages count as missing (a copy for another architecture
# does not count as installed); for a user who is not root, the apt-get
# line named and exit 2, with nothing run; for root, the install, and
# nothing run when nothing is missing.
#
#   sh prerequisites_test.sh PATH/TO/prerequisites.sh
set -eu
prerequisites=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/zemkm-setup.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
# The packages listed in $STANDIN/installed, each with its architecture, are
# installed; the machine's own is amd64.
cat >"$work/bin/dpkg-query" <<'END'
#!/bin/sh
eval "package=\${$#}"
grep "^$package " "$STANDIN/installed" | sed 's/^[^ ]* /installed /' | grep . || exit 1
END
cat >"$work/bin/dpkg" <<'END'
#!/bin/sh
echo amd64
END
cat >"$work/bin/id" <<'END'
#!/bin/sh
cat "$STANDIN/uid"
END
cat >"$work/bin/apt-get" <<'END'
#!/bin/sh
echo "$*" >>"$STANDIN/apt-get.log"
END
chmod +x "$work/bin/dpkg-query" "$work/bin/dpkg" "$work/bin/id" "$work/bin/apt-get"
STANDIN=$work
PATH=$work/bin:$PATH
export STANDIN PATH
# pkg-b only for i386; pkg-e for both.
printf 'pkg-a amd64\npkg-b i386\npkg-c all\npkg-e amd64\npkg-e i386\n' >"$work/installed"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

missing=$(. "$prerequisites" && missing_packages pkg-a pkg-b pkg-c pkg-d pkg-e)
[ "$missing" = " pkg-b pkg-d" ] || fail "missing_packages named '$missing', not ' pkg-b pkg-d'"

echo 1000 >"$work/uid"
if out=$(. "$prerequisites" && install_packages "the tests" pkg-b pkg-d 2>&1); then rc=0; else rc=$?; fi
[ "$rc" = 2 ] || fail "not root: exit $rc, not 2"
case $out in
*"apt-get install pkg-b pkg-d"*) ;;
*) fail "not root: the apt-get line is not named: $out" ;;
esac
[ ! -e "$work/apt-get.log" ] || fail "not root: apt-get ran: $(cat "$work/apt-get.log")"

echo 0 >"$work/uid"
out=$(. "$prerequisites" && install_packages "the tests" pkg-b pkg-d 2>&1) || fail "root: the install failed: $out"
grep -qx "install -y --no-install-recommends pkg-b pkg-d" "$work/apt-get.log" ||
    fail "root: apt-get was not asked to install pkg-b pkg-d: $(cat "$work/apt-get.log")"
case $out in
*"apt-get install pkg-b pkg-d"*) ;;
*) fail "root: the packages installed are not named: $out" ;;
esac

rm "$work/apt-get.log"
(. "$prerequisites" && install_packages "the tests") || fail "root, nothing missing: exit $?"
[ ! -e "$work/apt-get.log" ] || fail "root, nothing missing: apt-get ran"
echo "prerequisites: missing packages, not root, root, nothing missing: all as expected"
