#!/usr/bin/env bash
# Runs a command of the repository on a fresh Debian bookworm, as a new user would meet it: a root
# made from nothing with mmdebstrap, the checkout's current commit cloned into it with the shared
# folder (the ARA SDK) beside it, and the command run there in a chroot. A set-up step that only
# works because this machine happens to carry something shows here first.
#
#   bash scripts/fresh-debian.sh [COMMAND...]        (default: bash scripts/test.sh)
#
# Run as root on a Debian host (mmdebstrap is installed when missing). Only committed work is
# cloned. The root lives in VELK_FRESH_ROOT (default: a new folder under /var/tmp) and is deleted
# at the end unless VELK_FRESH_KEEP=1. VELK_FRESH_CPUS (a taskset list such as 0-3) limits the
# command to those processors, so that nproc, and with it the build's job count, follows.
# The machine's certificate authorities, npm settings and apt network settings are copied in, since
# every machine on the same network carries them; nothing else of the host is.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -eq 0 ]; then set -- bash scripts/test.sh; fi

if [ "$(id -u)" -ne 0 ]; then
    echo "fresh-debian: run as root (mmdebstrap, mount and chroot need it)" >&2
    exit 2
fi
if ! command -v mmdebstrap >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends mmdebstrap
fi

# The shared folder as the build looks for it: beside the checkout, else the machine-wide one.
shared=""
for candidate in "$src/../shared" /work/shared; do
    if [ -d "$candidate/third_party" ]; then shared=$(cd "$candidate" && pwd); break; fi
done
[ -n "$shared" ] || { echo "fresh-debian: no shared folder beside the checkout" >&2; exit 2; }

commit=$(git -C "$src" rev-parse HEAD)
if [ -n "$(git -C "$src" status --porcelain --untracked-files=no)" ]; then
    echo "fresh-debian: uncommitted changes are not part of the run (commit $commit is)" >&2
fi

root=${VELK_FRESH_ROOT:-$(mktemp -d /var/tmp/velk-fresh.XXXXXX)}
mkdir -p "$root"
root=$(cd "$root" && pwd)
mounted=()

cleanup() {
    local status=$?
    # Whatever the command left running inside the root (a virtual display, a browser) would keep
    # its mounts busy; only processes whose root is this one are ended.
    local p
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -9 "${p#/proc/}" 2>/dev/null || true
    done
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount -R "${mounted[i]}" 2>/dev/null || umount -R -l "${mounted[i]}" 2>/dev/null || true
    done
    if [ "${VELK_FRESH_KEEP:-0}" = 1 ]; then
        echo "fresh-debian: root kept in $root" >&2
    elif grep -qE " $root(/| )" /proc/self/mountinfo; then
        # Never delete through a mount that is still there: /dev or the shared folder would go too.
        echo "fresh-debian: something is still mounted under $root; left in place" >&2
    else
        rm -rf "$root"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# apt's network settings of this machine (proxies, checks of the archive's dates) go in as options.
aptopts=()
for f in /etc/apt/apt.conf /etc/apt/apt.conf.d/*; do
    [ -f "$f" ] && grep -q '^[[:space:]]*Acquire::' "$f" && aptopts+=("--aptopt=$f")
done

echo "== fresh bookworm root in $root"
start=$(date +%s)
mmdebstrap --variant=apt --include=ca-certificates,git "${aptopts[@]}" bookworm "$root"

echo "== commit $commit of $src into $root/root/velk/main, $shared beside it"
mkdir -p "$root/root/velk/shared"
git clone -q --no-checkout "$src" "$root/root/velk/main"
git -C "$root/root/velk/main" checkout -q --detach "$commit"

# The root is a mount point of its own, as a machine's root always is: a new mount namespace (the
# full-disk test mounts a small file system in one) first makes its root private, which fails on a
# folder that is no mount point.
mount --bind "$root" "$root" && mounted+=("$root")
mount --make-private "$root"
mount --bind -o ro "$shared" "$root/root/velk/shared" && mounted+=("$root/root/velk/shared")
mount --bind -o remount,ro,bind "$root/root/velk/shared"
mount --rbind /dev "$root/dev" && mounted+=("$root/dev")
mount --make-rslave "$root/dev"
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount --rbind /sys "$root/sys" && mounted+=("$root/sys")
mount --make-rslave "$root/sys"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp" && mounted+=("$root/tmp")
# The root shares this machine's network, and with it the control-surface script's port: test runs
# inside and outside it take turns on the port through one lock file, this machine's own (its path
# is set in cmake/VelkTests.cmake).
portlock=/tmp/velk-script-port.lock
touch "$portlock" "$root$portlock"
mount --bind "$portlock" "$root$portlock" && mounted+=("$root$portlock")

# Certificate authorities, name resolution and npm settings of this machine.
cp -a /etc/ssl/certs/. "$root/etc/ssl/certs/"
if [ -d /usr/local/share/ca-certificates ]; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
fi
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
[ -f "$HOME/.npmrc" ] && cp "$HOME/.npmrc" "$root/root/.npmrc"
# Debian's npm reads its global settings from /etc/npmrc; a Node from elsewhere may keep them in
# its own prefix.
globalrc=$(npm config get globalconfig 2>/dev/null || true)
for f in /etc/npmrc "$globalrc"; do
    if [ -n "$f" ] && [ -f "$f" ]; then cp "$f" "$root/etc/npmrc"; break; fi
done
# Daemons that packages would start stay off: they would outlive the command inside the root.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"

# The command sees a plain login environment plus the network settings of this machine.
environment=(HOME=/root USER=root LOGNAME=root SHELL=/bin/bash LANG=C.UTF-8 TERM="${TERM:-dumb}"
             PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
while IFS='=' read -r name _; do
    case "$name" in
        *_proxy|*_PROXY|npm_config_*|NODE_EXTRA_CA_CERTS|SSL_CERT_FILE|SSL_CERT_DIR|CURL_CA_BUNDLE|GIT_SSL_CAINFO)
            environment+=("$name=${!name}") ;;
    esac
done < <(env)

pin=()
[ -n "${VELK_FRESH_CPUS:-}" ] && pin=(taskset -c "$VELK_FRESH_CPUS")
ready=$(date +%s)
echo "== root ready after $((ready - start)) s; running: $*"
status=0
"${pin[@]}" chroot "$root" /usr/bin/env -i "${environment[@]}" \
    /bin/bash -c 'cd /root/velk/main && exec "$@"' fresh-debian "$@" || status=$?
end=$(date +%s)
echo "== '$*' ended with status $status after $((end - ready)) s (root made in $((ready - start)) s)"
exit "$status"
