#!/usr/bin/env bash
# Every performance figure in one go: builds the release binaries in build-bench, runs the
# hot-path benchmarks (each part beside its floor) and the whole path around the real helper,
# and writes the figures with the machine they came from to build-bench/benchmarks-latest.md.
#
#   bench/run.sh                 build, measure, print
#   bench/run.sh --update-doc    the same, and replace the figures in BENCHMARKS.md
#
# Takes three to five minutes on two cores (more if it has to wait for a busy machine to calm
# down; see bench/whole_path.sh for the knobs).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build-bench
latest=$build/benchmarks-latest.md
update_doc=false
[[ ${1:-} == --update-doc ]] && update_doc=true

cd "$repo"
# What the build and the benchmarks need (Google Benchmark, socat), installed as the demo and
# the test command install theirs.
./scripts/install-dependencies.sh --bench || { echo "bench/run.sh: the benchmarks' dependencies could not be installed" >&2; exit 1; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target corvane-bench corvane-whole-path CorvaneInput >/dev/null

echo "hot path: Google Benchmark, 5 repetitions, medians of CPU time" >&2
"$build/bench/corvane-bench" --benchmark_repetitions=5 --benchmark_min_time=0.2 \
    --benchmark_report_aggregates_only=true --benchmark_color=false > "$build/hot-path.txt"
parts=$(sed -n '/^part (per report line)/,$p' "$build/hot-path.txt")

whole=$("$repo/bench/whole_path.sh" "$build" "$build/whole-path.txt")

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
{
    echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') at commit $(git rev-parse --short HEAD) on $(nproc) cores, $cpu, Linux $(uname -r)."
    echo
    echo "Hot path (ns per report line, median CPU time of 5 repetitions; floor = find the line end and copy the bytes):"
    echo
    echo '```'
    echo "$parts"
    echo '```'
    echo "$whole"
} > "$latest"
cat "$latest"

if $update_doc; then
    doc=$repo/BENCHMARKS.md
    awk -v latest="$latest" '
        /<!-- figures:begin -->/ { print; while ((getline line < latest) > 0) print line; skipping = 1; next }
        /<!-- figures:end -->/ { skipping = 0 }
        !skipping { print }' "$doc" > "$doc.new"
    mv "$doc.new" "$doc"
    echo "BENCHMARKS.md updated." >&2
fi
