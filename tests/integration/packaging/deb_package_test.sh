#!/usr/bin/env bash
# Usage: deb_package_test.sh BUILD_DIR VERSION
# Packs BUILD_DIR with cpack, checks the package's control fields, contents, units and
# lintian's verdict, then installs it as an operator would, upgrades it over an edited
# configuration and purges it, leaving the machine as it was.
set -euo pipefail
build=$1 version=$2
source=$(cd "$(dirname "$0")/../../.." && pwd)

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
step() { echo "== $*"; }

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
# One run at a time on a machine, whichever build directory it comes from: two runs would
# install and purge the same package under each other.
exec 9>/tmp/tavrin-package-test.lock
flock -w 1200 9 || skip "another run of this test held the machine for 20 minutes"
for tool in apt-get dpkg-deb dpkg-shlibdeps lintian systemd-analyze runuser cpack; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install.sh installs it)"
done
if dpkg-query -W -f='${Status}' tavrin 2>/dev/null | grep -q 'installed'; then
  skip "a tavrin package is installed already: this test would not leave it as it was"
fi
if getent passwd tavrin >/dev/null || getent group tavrin >/dev/null ||
  dpkg-statoverride --list /etc/tavrin/app.yaml >/dev/null; then
  skip "a tavrin user, group or owner override exists already: purging would remove what this test did not add"
fi

work=$(mktemp -d /tmp/tavrin-deb.XXXXXX)
chmod 0755 "$work"  # apt reads the package as its own unprivileged user
installed=0
cleanup() {
  if ((installed)); then apt-get purge -y -q tavrin >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -y -q --no-install-recommends \
    -o DPkg::Lock::Timeout=600 -o Dpkg::Options::=--force-confold "$@"
}

step "cpack"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pack" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
arch=$(dpkg --print-architecture)
deb=$work/pack/tavrin_${version}_${arch}.deb
[ -f "$deb" ] || fail "no $deb; cpack wrote: $(ls "$work/pack")"

step "control fields"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = tavrin ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
echo "Depends: $depends"
for dep in adduser libc6 'libstdc++6' 'libgrpc++1' libmariadb3 libyaml-cpp libcurl4 libssl3; do
  grep -q "$dep" <<<"$depends" || fail "Depends lacks $dep (dpkg-shlibdeps): $depends"
done
[ "$(dpkg-deb --info "$deb" conffiles)" = /etc/tavrin/app.yaml ] ||
  fail "conffiles: $(dpkg-deb --info "$deb" conffiles)"

step "contents"
# Every file with its mode and owner; directories are left to cpack.
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sed 's| \./| /|' | sort >"$work/contents"
sort >"$work/expected" <<'FILES'
-rwxr-xr-x root/root /usr/bin/tavrin
-rw-r----- root/root /etc/tavrin/app.yaml
-rw-r--r-- root/root /lib/systemd/system/tavrin-serve.service
-rw-r--r-- root/root /lib/systemd/system/tavrin-consume-order.service
-rw-r--r-- root/root /usr/share/tavrin/tavrin.sql
-rw-r--r-- root/root /usr/share/tavrin/monitoring/alerts.yaml
-rw-r--r-- root/root /usr/share/tavrin/monitoring/prometheus.yaml
-rw-r--r-- root/root /usr/share/tavrin/monitoring/dashboard.json
-rw-r--r-- root/root /usr/share/doc/tavrin/copyright
-rw-r--r-- root/root /usr/share/doc/tavrin/changelog.gz
-rw-r--r-- root/root /usr/share/doc/tavrin/README.md
-rw-r--r-- root/root /usr/share/doc/tavrin/operations.md
-rw-r--r-- root/root /usr/share/doc/tavrin/examples/app.example.yaml
-rw-r--r-- root/root /usr/share/man/man1/tavrin.1.gz
-rw-r--r-- root/root /usr/share/lintian/overrides/tavrin
FILES
diff -u "$work/expected" "$work/contents" || fail "the package's files differ from the expected list"
step "units"
dpkg-deb -x "$deb" "$work/root"
cmp "$work/root/etc/tavrin/app.yaml" "$source/config/app.example.yaml" ||
  fail "/etc/tavrin/app.yaml is not the example configuration"
for mode in serve:serve consume-order:consumeOrder; do
  unit=$work/root/lib/systemd/system/tavrin-${mode%%:*}.service
  for line in "ExecStart=/usr/bin/tavrin ${mode#*:} -c /etc/tavrin/app.yaml" User=tavrin \
    Restart=on-failure KillSignal=SIGTERM NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes \
    PrivateTmp=yes PrivateDevices=yes "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX"; do
    grep -qxF "$line" "$unit" || fail "$unit lacks $line"
  done
  stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s\?$/\1/p' "$unit")
  # the graceful stop takes up to shutdown.graceSeconds, 30 s by default
  [ -n "$stop" ] && ((stop > 30)) || fail "$unit: TimeoutStopSec must exceed 30 s"
done

step "lintian"
lintian --fail-on error --allow-root --tag-display-limit 0 "$deb" 2>&1 | tee "$work/lintian.log" ||
  fail "lintian reports errors"

step "install"
installed=1
apt_get install "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install"; }
/usr/bin/tavrin --help | grep -q consumeOrder || fail "tavrin --help does not list consumeOrder"
getent passwd tavrin | grep -q ':/usr/sbin/nologin$' || fail "tavrin user: $(getent passwd tavrin)"
[ "$(stat -c '%a %U:%G' /etc/tavrin/app.yaml)" = "640 root:tavrin" ] ||
  fail "/etc/tavrin/app.yaml is $(stat -c '%a %U:%G' /etc/tavrin/app.yaml)"
runuser -u tavrin -- cat /etc/tavrin/app.yaml >/dev/null || fail "tavrin cannot read its configuration"
if runuser -u nobody -- cat /etc/tavrin/app.yaml >/dev/null 2>&1; then
  fail "nobody can read the configuration and its passwords"
fi
# The configuration is readable under the units' no-new-privileges rule too: the first
# thing either mode does is to load it (a fatal stop names a load failure).
output=$(runuser -u tavrin -- setpriv --no-new-privs /usr/bin/tavrin serve -c /etc/tavrin/nonexistent.yaml 2>&1) && fail "a missing configuration was accepted"
grep -q 'load file fail' <<<"$output" || fail "unexpected: $output"
# The one installed program runs both modes: without a configuration each starts, then
# stops at the missing database settings.
for mode in serve:tavrin consumeOrder:consumeOrder; do
  output=$(runuser -u tavrin -- setpriv --no-new-privs /usr/bin/tavrin "${mode%%:*}" -c "" 2>&1) &&
    fail "${mode%%:*} ran without a database"
  grep -q "${mode#*:} starting \.\.\." <<<"$output" && grep -q 'mysqlDb.master.dsn' <<<"$output" ||
    fail "${mode%%:*} did not start: $output"
done

step "systemd-analyze"
systemd-analyze verify /lib/systemd/system/tavrin-serve.service \
  /lib/systemd/system/tavrin-consume-order.service || fail "systemd-analyze verify"
for unit in tavrin-serve tavrin-consume-order; do
  # exposure on systemd's scale of 0 to 100; the units score about 14
  systemd-analyze security --offline=yes --threshold=20 --no-pager \
    "/lib/systemd/system/$unit.service" | tail -1 || fail "$unit exposes more than it did"
done

step "upgrade over an edited configuration"
echo "# edited by the operator" >>/etc/tavrin/app.yaml
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/next" \
  -D CPACK_PACKAGE_VERSION="${version}+next" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack of the next version"; }
apt_get install "$work"/next/tavrin_*.deb >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get install of the next version"; }
[ "$(dpkg-query -W -f='${Version}' tavrin)" = "${version}+next" ] || fail "not upgraded"
tail -1 /etc/tavrin/app.yaml | grep -qxF "# edited by the operator" || fail "the upgrade lost the operator's edit"
[ "$(stat -c '%a %U:%G' /etc/tavrin/app.yaml)" = "640 root:tavrin" ] ||
  fail "after the upgrade /etc/tavrin/app.yaml is $(stat -c '%a %U:%G' /etc/tavrin/app.yaml)"

step "purge"
apt_get purge tavrin >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get purge"; }
installed=0
dpkg-query -W -f='${Status}' tavrin 2>/dev/null | grep -q 'installed' && fail "still installed"
! getent passwd tavrin >/dev/null || fail "the tavrin user is left"
! getent group tavrin >/dev/null || fail "the tavrin group is left"
! dpkg-statoverride --list /etc/tavrin/app.yaml || fail "the owner override of the configuration is left"
for path in /usr/bin/tavrin /etc/tavrin /usr/share/tavrin /usr/share/doc/tavrin \
  /lib/systemd/system/tavrin-serve.service /lib/systemd/system/tavrin-consume-order.service; do
  [ ! -e "$path" ] || fail "$path is left after the purge"
done
echo "PASSED"
