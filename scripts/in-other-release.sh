#!/usr/bin/env bash
# Runs a command on a copy of this tree inside a Debian root of the other release (trixie on
# Debian 12, bookworm on Debian 13), e.g.  scripts/in-other-release.sh scripts/test.sh default
# The root is made with debootstrap and kept in /var/cache/ostrel-transcribe/roots (OSTREL_ROOTS to
# change it), made again when missing, unfinished or older than a week, and given the packages
# scripts/setup names. Each run sees it through an overlay of its own, thrown away afterwards, so
# runs at the same time do not meet and what one installs or builds stays out of the root. The
# command runs as root of its own in private mount and pid namespaces with the root pivoted, not
# chrooted: in a chroot, unshare and the sandbox's private mounts are refused.
set -euo pipefail
cd "$(dirname "$0")/.."
# debootstrap, the namespaces, the overlay and pivot_root need root.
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
mkdir -p "$roots"

# Runs "$@" in the namespaces with $1 as the root, in the folder $3 of it; with an upper folder as
# $2, in an overlay of the root and that folder. It mounts what a booted machine has, pivots, drops the old root and runs
# the command with a clean environment: nothing of the host's PATH (pyenv, pip's cmake) leaks in;
# what describes the machine does: the HF_* settings, so model downloads go where the host's
# would, and the OPENBLAS_* ones (a CPU OpenBLAS cannot name for itself runs slow kernels).
inside() {
  local lower=$1 upper=$2 dir=$3
  shift 3
  local machine_settings=() name
  for name in $(compgen -e); do
    [[ $name == HF_* || $name == OPENBLAS_* ]] && machine_settings+=("$name=${!name}")
  done
  unshare --mount --pid --fork --propagation private -- bash -euo pipefail -c '
    lower=$1 upper=$2 dir=$3; shift 3
    if [[ -n $upper ]]; then
      mkdir -p "$upper/top" "$upper/work" "$upper/merged"
      mount -t overlay overlay -o "lowerdir=$lower,upperdir=$upper/top,workdir=$upper/work" "$upper/merged"
      root=$upper/merged
    else
      root=$lower
      mount --bind "$root" "$root"
    fi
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
    cd "$dir"
    exec "$@"
  ' bash "$lower" "$upper" "$dir" env -i HOME=/root USER=root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${machine_settings[@]}" "$@"
}

# The root changes only while no run uses it (an overlay's lower folder must stay still): a run
# that finds others at work takes it as it is, and its own scripts/setup installs what is missing
# into its overlay.
make_root() {
  if [[ ! -e $stamp ]] || [[ -n $(find "$stamp" -mtime +7) ]]; then
    command -v debootstrap >/dev/null || scripts/setup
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
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # scripts/setup reads nothing beside itself, so the root gets the packages without the tree.
  inside "$root" "" / bash -s <scripts/setup
  # The root trusts the certificate authorities this machine added to Debian's (a proxy's, say),
  # or downloads that work here would fail there.
  if compgen -G "/usr/local/share/ca-certificates/*" >/dev/null; then
    cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
    inside "$root" "" / update-ca-certificates >/dev/null 2>&1
  fi
}
exec 9>"$roots/$release.lock"
if flock -n 9; then
  make_root
fi
flock -s 9
[[ -e $stamp ]] || { echo "in-other-release.sh: no $release root in $roots" >&2; exit 1; }

run=$(mktemp -d "$roots/$release-run.XXXXXX")
trap 'rm -rf "$run"' EXIT
# Not under /root: tests bind other folders over the home folder.
src=/srv/ostrel-transcribe
mkdir -p "$run/top$src"
git ls-files -z --cached --others --exclude-standard | tar -c --null -T - | tar -x -C "$run/top$src"
inside "$root" "$run" "$src" "$@"
