#!/usr/bin/env bash
# Installs what the build lacks, builds everything and runs every test (unit and end-to-end).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-dependencies.sh
cmake -S . -B build -G Ninja
cmake --build build
ctest --test-dir build --output-on-failure
