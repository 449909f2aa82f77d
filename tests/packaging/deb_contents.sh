#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks what a device gets from it:
# the agent in /usr/sbin for the right processor, the boot files, the working directory,
# the cloud settings as an example only, and run-time library dependencies.
#   deb_contents.sh <build-dir> <debian-arch>
set -euo pipefail
build=$1 arch=$2
out=$build/packaging/deb
rm -rf "$out" && mkdir -p "$out"

cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 \
  || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/device-agent_*_"$arch".deb)

fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

listing=$(dpkg-deb -c "$deb")
echo "$listing"
has() { grep -Eq "$1" <<<"$listing" || fail "missing $2"; }
has '^-rwxr-xr-x .* \./usr/sbin/device-agent$' "executable /usr/sbin/device-agent"
has '^-rwxr-xr-x .* \./etc/init\.d/S50device-agent$' "executable /etc/init.d/S50device-agent"
has ' \./lib/systemd/system/device-agent\.service$' "the systemd unit"
has ' \./usr/share/device-agent/inittab$' "the inittab line"
has ' \./etc/device-agent/cloud\.conf\.example$' "/etc/device-agent/cloud.conf.example"
has '^d.* \./var/lib/device-agent/$' "the working directory /var/lib/device-agent"
grep -Eq ' \./etc/device-agent/cloud\.conf$' <<<"$listing" && fail "a real cloud.conf is packaged"

[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture is not $arch"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
grep -q 'libc6' <<<"$depends" || fail "no run-time library dependencies"

x=$out/extract
dpkg-deb -x "$deb" "$x"
dpkg-deb -e "$deb" "$x/DEBIAN"
grep -qx /etc/init.d/S50device-agent "$x/DEBIAN/conffiles" || fail "init script is no conffile"

# The binary is for the package's processor, stripped.
machine=$(readelf -h "$x/usr/sbin/device-agent" | sed -n 's/^ *Machine: *//p')
case $arch in
  armhf) [[ $machine == ARM ]] || fail "agent is built for '$machine', not ARM"
         readelf -h "$x/usr/sbin/device-agent" | grep -q 'ELF32' || fail "agent is not 32-bit" ;;
  amd64) [[ $machine == *X86-64* ]] || fail "agent is built for '$machine', not x86-64" ;;
esac
readelf -S "$x/usr/sbin/device-agent" | grep -q '\.debug_info' && fail "agent is not stripped"

# The unit runs the agent where its property file lives, and brings it back after a failure.
unit=$x/lib/systemd/system/device-agent.service
grep -qx 'ExecStart=/usr/sbin/device-agent' "$unit" || fail "unit does not start /usr/sbin/device-agent"
grep -qx 'WorkingDirectory=/var/lib/device-agent' "$unit" || fail "unit has no working directory"
grep -qx 'Restart=on-failure' "$unit" || fail "unit does not restart on failure"
grep -qx '::respawn:/etc/init.d/S50device-agent run' "$x/usr/share/device-agent/inittab" \
  || fail "inittab line does not respawn the agent"

# The example carries placeholders, never a secret: no 40+ hex digit value.
if grep -Eiq '^[[:space:]]*signing_secret[[:space:]]*=[[:space:]]*[0-9a-f]{40,}' \
     "$x/etc/device-agent/cloud.conf.example"; then
  fail "cloud.conf.example holds what looks like a real signing secret"
fi

[ "$fails" -eq 0 ] || { echo "$fails check(s) failed for $deb"; exit 1; }
echo "ok: $(basename "$deb")"
