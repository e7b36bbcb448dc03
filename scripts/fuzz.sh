#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build (see `make fuzz`) and reports all
# failures at the end; a failing target never stops the others.
#
#   scripts/fuzz.sh BUILD_DIR
#
# Settings (environment):
#   FUZZ_SECONDS   seconds per target (default 60); 0 only replays the corpora
#   FUZZ_JOBS      targets run at once (default 1)
#   FUZZ_TARGETS   names of the targets to run (default: all built)
#   FUZZ_MALLOC_MB largest single allocation allowed, MB (default 256): a
#                  decoder that sizes a buffer from a length it read must be
#                  caught long before the 2 GiB such a length can ask for
#   FUZZ_RSS_MB    memory limit of one target process, MB (default 2048)
#   FUZZ_FLAGS     more libFuzzer flags for every target
#
# Seeds are read from tests/fuzz/corpus/<target>/ and never written. A target's
# own libFuzzer flags, one a line, are in tests/fuzz/<target>.options (the
# targets that read large inputs raise -max_len there). What a run
# finds goes under BUILD_DIR/fuzz-out/: the growing corpus corpus/<target>/
# (kept between runs, not committed), each target's log logs/<target>.log and
# its crash, leak, timeout or out-of-memory inputs artifacts/<target>/.
set -uo pipefail

build=${1:?usage: fuzz.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-1}
malloc_mb=${FUZZ_MALLOC_MB:-256}
rss_mb=${FUZZ_RSS_MB:-2048}
out="$build/fuzz-out"
# Scratch files on the memory file system when there is one.
scratch_base=${TMPDIR:-/tmp}
[ -w /dev/shm ] && scratch_base=/dev/shm

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for f in "$build"/tests/fuzz/fuzz_*; do
    [ -f "$f" ] && [ -x "$f" ] && targets+=("$(basename "$f")")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets in $build/tests/fuzz" >&2
  exit 2
fi

mkdir -p "$out/logs" "$out/status"
rm -f "$out"/status/*
touch "$out/status/.start" # inputs saved after this are this run's findings

# One target: its own working corpus first (libFuzzer adds new inputs only to
# the first directory), the committed seeds second.
run_one() {
  local t=$1
  local bin="$build/tests/fuzz/$t" log="$out/logs/$t.log" corpus="$out/corpus/$t"
  local art="$out/artifacts/$t" seeds="$root/tests/fuzz/corpus/$t"
  mkdir -p "$corpus" "$art"
  local dirs=("$corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  local how=(-max_total_time="$seconds")
  [ "$seconds" = 0 ] && how=(-runs=0)
  local own=() opts="$root/tests/fuzz/$t.options"
  [ -f "$opts" ] && mapfile -t own < <(grep -v '^[[:space:]]*\(#\|$\)' "$opts")
  local rc scratch
  if [ -x "$bin" ]; then
    # The targets that go through files write them here; a crash leaves them
    # behind, so the directory goes when the target ends.
    scratch=$(mktemp -d "$scratch_base/vask_fuzz_$t.XXXXXX") || return 1
    # shellcheck disable=SC2086 # FUZZ_FLAGS is a list of flags
    TMPDIR="$scratch" "$bin" -malloc_limit_mb="$malloc_mb" -rss_limit_mb="$rss_mb" \
      -timeout=30 -artifact_prefix="$art/" -print_final_stats=1 "${how[@]}" "${own[@]}" \
      ${FUZZ_FLAGS:-} "${dirs[@]}" >"$log" 2>&1
    rc=$?
    rm -rf "$scratch"
  else
    echo "no such target: $bin" >"$log"
    rc=127
  fi
  echo "$rc" >"$out/status/$t"
  if [ "$rc" = 0 ]; then echo "== $t: ok"; else echo "== $t: FAILED (exit $rc)"; fi
}
export -f run_one
export build root seconds malloc_mb rss_mb out scratch_base

echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at a time," \
  "single allocations above ${malloc_mb} MB fail"
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}

failed=0
for t in "${targets[@]}"; do
  rc=$(cat "$out/status/$t" 2>/dev/null || echo "?")
  [ "$rc" = 0 ] && continue
  failed=$((failed + 1))
  echo
  echo "FAILED $t (exit $rc), log $out/logs/$t.log"
  grep -m2 -E '^(SUMMARY|==[0-9]+== ?ERROR)' "$out/logs/$t.log" | sed 's/^/  /'
  find "$out/artifacts/$t" -type f -newer "$out/status/.start" | sed 's/^/  input: /'
done
echo
echo "fuzz: $((${#targets[@]} - failed)) of ${#targets[@]} targets passed"
[ "$failed" = 0 ]
