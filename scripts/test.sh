#!/usr/bin/env bash
# Installs what the build lacks, builds everything and runs every test (unit and end-to-end).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-dependencies.sh
cmake -S . -B build -G Ninja
cmake --build build
# Two tests at a time: the end-to-end tests spend most of their time waiting on processes.
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-2}
ctest --test-dir build --output-on-failure
