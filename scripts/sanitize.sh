#!/usr/bin/env bash
# Builds the helper, its tools and every test under AddressSanitizer (with LeakSanitizer) and
# UndefinedBehaviorSanitizer in build-asan, runs the whole CTest suite there and fails on any
# failed test or any sanitizer report, from a test process or from a child it started.
#
#   scripts/sanitize.sh [CTEST-OPTIONS]   # e.g. -L e2e; two tests at a time (CTEST_PARALLEL_LEVEL overrides)
#
# Where reports go: every finding stops its process with exit status 86. ASan and LSan write
# their reports to build-asan/sanitizer-reports/asan.PID, whoever started the process and
# whatever it did with its standard error. GCC's UBSan runtime does not honour log_path next
# to ASan, so its reports stay on standard error: the test support fails the test when a child
# prints one, and this script searches every test's captured output for them as well.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-asan
reports=$build/sanitizer-reports
junit=$reports/ctest-junit.xml

started=$SECONDS
# -O1 and line tables only (-g1): what the sanitizers' reports need (a stack with files and lines),
# at half the compile time of -O2 -g, which is most of this step on two cores.
cmake -S . -B "$build" -G Ninja -DCORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null ||
    { echo "sanitize: configuring $build failed" >&2; exit 1; }
# The benchmarks say nothing under the sanitizers; only what the tests run is built.
cmake --build "$build" --target CorvaneInput tools/all tests/all ||
    { echo "sanitize: the build failed" >&2; exit 1; }
built=$SECONDS

rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:exitcode=86:detect_leaks=1:log_path=$reports/asan:\
detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=0:exitcode=86:print_stacktrace=1"
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-2}

ctest --test-dir "$build" --output-on-failure --output-junit "$junit" "$@"
tests=$?
finished=$SECONDS

# Report files of ASan and LSan, and UBSan's lines in any test's output (passing tests too:
# a child may share the test's standard error and be ignored by it).
markers="runtime error: |ERROR: (Address|Leak)Sanitizer|: Assertion .* failed"
found=0
for file in "$reports"/asan.*; do
    [ -e "$file" ] || continue
    found=$((found + 1))
    echo "== sanitizer report $file"
    cat "$file"
done
if [ -f "$junit" ] && grep -Eq "$markers" "$junit"; then
    found=$((found + 1))
    echo "== sanitizer reports in the test output ($junit):"
    grep -E -B2 -A12 "$markers" "$junit"
fi

echo "sanitize: build $((built - started)) s, tests $((finished - built)) s"
if [ "$tests" -ne 0 ] || [ "$found" -ne 0 ]; then
    echo "sanitize: FAILED (ctest status $tests, sanitizer reports from $found source(s);" \
         "a process that ended with status 86 hit a finding)"
    exit 1
fi
echo "sanitize: PASSED: every test passed and no sanitizer reported anything"
