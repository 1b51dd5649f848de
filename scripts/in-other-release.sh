#!/usr/bin/env bash
# Runs a command on a copy of this tree inside a Debian root of the other release (trixie on
# Debian 12, bookworm on Debian 13), e.g.  scripts/in-other-release.sh scripts/test.sh default
# The root is made with debootstrap and kept in /var/cache/ostrel-transcribe/roots (OSTREL_ROOTS to
# change it); it is made again when missing, unfinished or older than a week. The command runs as
# root of its own in a private mount and pid namespace with the root pivoted, not chrooted: in a
# chroot, unshare and the sandbox's private mounts are refused. The copy of the tree (its tracked
# and untracked files, not its builds) lives in the root and is replaced on every run.
set -euo pipefail
cd "$(dirname "$0")/.."
# debootstrap, the namespaces and pivot_root need root.
((EUID == 0)) || exec sudo -E "$0" "$@"
(($#)) || { echo "usage: scripts/in-other-release.sh COMMAND [ARGUMENT]..." >&2; exit 2; }

case $(cut -d. -f1 /etc/debian_version) in
  12) release=trixie ;;
  13) release=bookworm ;;
  *) echo "in-other-release.sh: this is neither Debian 12 nor 13" >&2; exit 1 ;;
esac
roots=${OSTREL_ROOTS:-/var/cache/ostrel-transcribe/roots}
root=$roots/$release
stamp=$root/.ostrel-root-complete

if [[ ! -e $stamp ]] || [[ -n $(find "$stamp" -mtime +7) ]]; then
  command -v debootstrap >/dev/null || scripts/setup
  mkdir -p "$roots"
  rm -rf "$root.new"
  debootstrap --variant=minbase --include=ca-certificates,sudo "$release" "$root.new" \
    http://deb.debian.org/debian >"$roots/$release.log" 2>&1 ||
    { echo "debootstrap of $release failed, see $roots/$release.log" >&2; exit 1; }
  # The same archive as the host's, written in the host's style.
  rm -f "$root.new/etc/apt/sources.list"
  cat >"$root.new/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: http://deb.debian.org/debian
Suites: $release $release-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: $release-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  touch "$root.new/.ostrel-root-complete"
  rm -rf "$root"
  mv "$root.new" "$root"
fi

# Not under /root: tests bind other folders over the home folder.
src=/srv/ostrel-transcribe
rm -rf "${root:?}$src"
mkdir -p "$root$src"
git ls-files -z --cached --others --exclude-standard | tar -c --null -T - | tar -x -C "$root$src"
cp /etc/resolv.conf "$root/etc/resolv.conf"

# The inner shell mounts what a booted machine has, pivots into the root, drops the old one and
# runs the command with a clean environment: nothing of the host's PATH (pyenv, pip's cmake) leaks
# in; the HF_* settings do, so model downloads go where the host's would.
hub_settings=()
for name in $(compgen -e); do
  [[ $name == HF_* ]] && hub_settings+=("$name=${!name}")
done
unshare --mount --pid --fork --propagation private -- bash -euo pipefail -c '
  root=$1 src=$2; shift 2
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  mount -t tmpfs -o mode=755 tmpfs "$root/run"
  mkdir -p "$root/run/lock" "$root/.old-root"
  cd "$root"
  pivot_root . .old-root
  umount -l /.old-root
  rmdir /.old-root
  cd "$src"
  exec "$@"
' bash "$root" "$src" env -i HOME=/root USER=root LANG=C.UTF-8 TERM=dumb \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  "${hub_settings[@]}" "$@"
