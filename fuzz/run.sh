#!/usr/bin/env bash
# Builds the fuzzing harnesses (clang's libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs each one for SECONDS (default 30) on a
# temporary copy of its seed corpus, so the repository is left as it is.
#
#   fuzz/run.sh [SECONDS]
#
# Exits non-zero when any harness crashed, hung or found a property broken. The input that
# did it and the harness's log are kept in build-fuzz/fuzz-findings/<harness>/; replay one
# with build-fuzz/fuzz/<harness> <file>.
set -euo pipefail

seconds=${1:-30}
case $seconds in '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;; esac

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz

if [ ! -f "$build/build.ninja" ]; then
  command -v clang++ > /dev/null || { echo "$0: clang++ is needed for libFuzzer" >&2; exit 2; }
  CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCORVANE_FUZZ=ON -DBUILD_TESTING=OFF
fi
cmake --build "$build" --target corvane_fuzzers

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=()
for source in "$root"/fuzz/*_fuzz.cpp; do
  name=$(basename "$source" .cpp)
  corpus=$work/$name
  mkdir -p "$corpus"
  if [ -d "$root/fuzz/corpus/$name" ]; then cp -R "$root/fuzz/corpus/$name/." "$corpus/"; fi
  findings=$build/fuzz-findings/$name
  mkdir -p "$findings"
  options=(-max_total_time="$seconds" -timeout=30 -artifact_prefix="$findings/" -print_final_stats=1)
  if [ -f "$root/fuzz/dict/$name.dict" ]; then options+=(-dict="$root/fuzz/dict/$name.dict"); fi

  echo "== $name: $seconds s"
  log=$work/$name.log
  if "$build/fuzz/$name" "${options[@]}" "$corpus" > "$log" 2>&1; then
    grep -E '^Done' "$log" || true
  else
    cp "$log" "$findings/last-run.log"
    grep -E 'PROPERTY FAILED|ERROR: |SUMMARY: ' -A2 "$log" | head -n 20 || tail -n 20 "$log"
    echo "!! $name failed; input and log in $findings/"
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "Fuzzing found problems in: ${failed[*]}"
  exit 1
fi
echo "Fuzzing found nothing in $seconds s per harness."
