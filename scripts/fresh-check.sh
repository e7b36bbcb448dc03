#!/usr/bin/env bash
# Runs the README's set-up as a new user would: a minimal Debian 12 root made
# with debootstrap, given only what a new developer machine has (the compilers
# and tools below), a clean clone of the committed HEAD, and `make test` there
# as root in a chroot. Prints the step that failed. Needs root and Debian's
# package mirror; takes the whole test suite's time on top of a build without
# ccache. The root lives in a temporary directory removed at the end, also on
# failure or interrupt.
#
# Environment: JOBS (parallel build and test jobs, default nproc),
# FRESH_TMP (where the temporary root goes, default /var/tmp),
# FRESH_KEEP=1 (keep the root for a look after a failure; it is printed).
set -euo pipefail

# In a mount namespace of its own, so that the mounts below end with the script
# whatever way it ends, and none of them reaches the host's mount table.
# Without that namespace the binds below would reach the host: stop instead.
if [ -z "${FRESH_CHECK_NS:-}" ]; then
  if ! command -v unshare >/dev/null; then
    echo "fresh-check: unshare (util-linux) is needed for a mount namespace of its own" >&2
    exit 1
  fi
  FRESH_CHECK_NS=1 FRESH_HOST_MNT=$(readlink /proc/self/ns/mnt) \
    exec unshare --mount --propagation private bash "$0" "$@"
fi
if [ -z "${FRESH_HOST_MNT:-}" ] || [ "$(readlink /proc/self/ns/mnt)" = "$FRESH_HOST_MNT" ]; then
  echo "fresh-check: not in a mount namespace of its own; stopped" >&2
  exit 1
fi

repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
jobs=${JOBS:-$(nproc)}
suite=bookworm
# What a new machine of the project's kind has, as Debian packages.
machine_pkgs=(
  g++ make cmake git python3
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-format clang-tidy cppcheck clangd bear gdb valgrind heaptrack
)

exec 3>&1 4>&2
step=start
work= # the temporary directory; the root is $work/root
root=
mounts=()

child=

log() { echo "fresh-check: $*"; }

# Runs a long step as a child and waits for it: a signal to this script runs
# its trap at once (bash would wait for a foreground child to end first).
run() {
  local rc=0
  "$@" &
  child=$!
  wait "$child" || rc=$?
  child=
  return $rc
}

# Ends every process whose root is the temporary root (all started by this
# script), then unmounts in reverse order; the directory is removed only when
# nothing is mounted below it any more.
cleanup() {
  local rc=$?
  trap - EXIT INT TERM HUP
  exec 1>&3 2>&4 # a step may have been writing to its own log
  if [ $rc -ne 0 ]; then
    log "FAILED at step: $step (exit status $rc)"
  fi
  if [ -n "$child" ]; then kill -TERM "$child" 2>/dev/null || true; fi
  [ -n "$work" ] && [ -d "$work" ] || exit $rc
  local p
  for p in /proc/[0-9]*; do
    if [ "$p/root" -ef "$root" ]; then kill -KILL "${p#/proc/}" 2>/dev/null || true; fi
  done
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" 2>/dev/null ||
      log "could not unmount ${mounts[i]}"
  done
  if grep -q " $work/" /proc/self/mountinfo; then
    log "something is still mounted below $work: left in place"
  elif [ "${FRESH_KEEP:-0}" = 1 ] && [ $rc -ne 0 ]; then
    log "root kept at $root"
  else
    rm -rf --one-file-system "$work"
  fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

mount_in() { # mount_in TARGET MOUNT-ARGS...
  local target=$root$1
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounts+=("$target")
}

# The mirror of Debian's main archive that the host's apt uses: the first URI
# given for the suite in /etc/apt/sources.list or sources.list.d (one-line or
# deb822 form).
host_mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v s="$suite" '$1 == "deb" {
        for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/ && $i !~ /=/) break
        if ($(i + 1) == s) { print $i; exit }
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v s="$suite" 'BEGIN { RS = ""; FS = "\n" }
      {
        uri = ""; hit = 0; deb = 0
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^URIs:/) { split($i, u, /[ \t]+/); uri = u[2] }
          if ($i ~ /^Types:/ && $i ~ /[ \t]deb([ \t]|$)/) deb = 1
          if ($i ~ /^Suites:/) { n = split($i, w, /[ \t]+/); for (j = 2; j <= n; j++) if (w[j] == s) hit = 1 }
        }
        if (deb && hit && uri != "") { print uri; exit }
      }' "$f"
  done
}

in_root() { # runs a command in the root with a clean environment
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    DEBIAN_FRONTEND=noninteractive "$@"
}

step="checks"
[ "$(id -u)" = 0 ] || { log "must run as root (debootstrap, chroot)"; exit 1; }
head=$(git -C "$repo" rev-parse HEAD)
if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]; then
  log "note: uncommitted changes are not checked, only HEAD $head"
fi
mirror=$(host_mirror | head -n 1)
[ -n "$mirror" ] || { log "no $suite source in /etc/apt/sources.list*"; exit 1; }

step="install debootstrap"
if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
fi

mkdir -p "${FRESH_TMP:-/var/tmp}"
work=$(readlink -f "$(mktemp -d "${FRESH_TMP:-/var/tmp}/vask-fresh.XXXXXX")")
root=$work/root
mkdir -m 755 "$root"

step="debootstrap $suite from $mirror"
log "$step into $root"
keyring=()
[ -f /usr/share/keyrings/debian-archive-keyring.gpg ] &&
  keyring=(--keyring /usr/share/keyrings/debian-archive-keyring.gpg)
run debootstrap --variant=minbase "${keyring[@]}" "$suite" "$root" "$mirror" \
  >"$work/debootstrap.log" 2>&1 || { tail -n 20 "$work/debootstrap.log"; exit 1; }

step="apt sources and name resolution"
# The host's sources (the same mirrors, security updates included) and the apt
# settings it needs to reach them; keyrings that a source names come along.
rm -f "$root/etc/apt/sources.list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  cp "$f" "$root$f"
  for k in $(grep -ohE '(signed-by=|Signed-By:[[:space:]]*)/[^] ,]+' "$f" | sed -E 's/^(signed-by=|Signed-By:[[:space:]]*)//'); do
    [ -f "$k" ] && [ ! -f "$root$k" ] && install -D -m 644 "$k" "$root$k"
  done
done
for f in /etc/apt/apt.conf /etc/apt/apt.conf.d/*; do
  [ -f "$f" ] && grep -qiE 'proxy|Check-Valid-Until|Check-Date' "$f" && cp "$f" "$root$f"
done
rm -f "$root/etc/resolv.conf"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

step="mount /proc, /dev, /dev/pts, /dev/shm"
mount_in /proc -t proc proc
[ -c "$root/dev/null" ] || mount_in /dev --bind /dev
mount_in /dev/pts -t devpts -o newinstance,ptmxmode=0666 devpts
mount_in /dev/shm -t tmpfs -o mode=1777 shm

step="install the machine's tools (${machine_pkgs[*]})"
log "$step"
run in_root apt-get update -qq
run in_root apt-get install -y -qq --no-install-recommends "${machine_pkgs[@]}" >/dev/null

step="clone $head"
log "$step"
git clone -q --no-checkout --no-hardlinks "$repo" "$root/root/vask"
git -C "$root/root/vask" checkout -q --detach "$head"

# The README's command, split so that a failure names its part: make deps
# (packages and the Python import check), make build, the tests.
for target in deps build test; do
  step="make $target (JOBS=$jobs) in the fresh root"
  log "$step"
  run in_root bash -c "cd /root/vask && make $target JOBS=$jobs"
done

step=done
log "passed: make test on a fresh Debian 12 root, HEAD $head"
