#!/usr/bin/env bash
# Installs what building, running and testing CorvaneInput need and this machine lacks: with
# apt-get on Debian and Ubuntu (through sudo unless run as root), with Homebrew on macOS.
# Says what it installs and why; installs nothing, and prints nothing, when all is there.
# The demo and the test command run it first.
#
#   ./scripts/install-dependencies.sh           install what is missing
#   ./scripts/install-dependencies.sh --check   only name what is missing (exit 1 if anything)
#   ./scripts/install-dependencies.sh --bench   also what the benchmarks need (bench/run.sh);
#                                               may follow --check
#
# Sourced, it only defines its functions. Written for macOS's bash 3.2 as well.

# Debian package, then why it is needed.
DEBIAN_PACKAGES=(
    "cmake|configures the build"
    "ninja-build|runs the build"
    "g++|compiles the C++20 sources"
    "nlohmann-json3-dev|the JSON library the helper and its tools are built with"
    "libgtest-dev|GoogleTest, which the tests are written with"
    "lsof|the helper checks with lsof that nobody else has the bridge's console open"
    "chromium|a test renders the --analyze --html page in headless Chromium"
)
# What the benchmarks need besides, with --bench.
DEBIAN_BENCH_PACKAGES=(
    "libbenchmark-dev|Google Benchmark, which the hot-path benchmarks are written with"
    "socat|the whole-path benchmark measures the relay's floor with socat"
)
# Homebrew formula, the command that already stands for it (none: a library), then why.
# lsof and the compiler come with macOS and its command line tools.
HOMEBREW_FORMULAE=(
    "cmake|cmake|configures the build"
    "ninja|ninja|runs the build"
    "nlohmann-json||the JSON library the helper and its tools are built with"
    "googletest||GoogleTest, which the tests are written with"
)
HOMEBREW_BENCH_FORMULAE=(
    "google-benchmark||Google Benchmark, which the hot-path benchmarks are written with"
    "socat|socat|the whole-path benchmark measures the relay's floor with socat"
)

say() { printf 'install-dependencies: %s\n' "$*"; }
problem() { printf 'install-dependencies: %s\n' "$*" >&2; }

# The Debian packages among the arguments that are not installed, one a line. One dpkg-query
# for all of them; a package it does not know counts as missing.
missing_debian_packages() {
    local installed
    installed=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "$@" 2>/dev/null | awk '$2 == "ii" { print $1 }')
    local package
    for package in "$@"; do
        grep -qxF -- "$package" <<<"$installed" || printf '%s\n' "$package"
    done
}

# The Homebrew formulae among the "FORMULA|COMMAND" arguments that are missing: a formula
# counts as there when its command is found, or when Homebrew has it installed.
missing_homebrew_formulae() {
    local entry formula command
    for entry in "$@"; do
        formula=${entry%%|*}
        command=${entry#*|}
        [ -n "$command" ] && command -v "$command" >/dev/null 2>&1 && continue
        brew list --versions "$formula" >/dev/null 2>&1 || printf '%s\n' "$formula"
    done
}

# Prints "NAME: why" for each missing NAME (read one a line from standard input) out of the
# table entries "NAME|...|why" given as arguments.
explain() {
    local name entry
    while IFS= read -r name; do
        for entry in "$@"; do
            [ "${entry%%|*}" = "$name" ] && printf '  %s: %s\n' "$name" "${entry##*|}"
        done
    done
}

# Installs the Debian packages given, which are missing; apt-get update first.
install_with_apt_get() {
    local sudo="" how="apt-get"
    if [ "$(id -u)" != 0 ]; then
        command -v sudo >/dev/null 2>&1 || { problem "installing them needs root, and sudo is not installed: run this as root"; return 1; }
        sudo=sudo how="apt-get through sudo"
    fi
    say "installing them with $how (apt-get update first)"
    $sudo apt-get update || { problem "apt-get update failed"; return 1; }
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@" ||
        { problem "apt-get install $* failed"; return 1; }
    local missing
    missing=$(missing_debian_packages "$@")
    [ -z "$missing" ] || { problem "still not installed: $(tr '\n' ' ' <<<"$missing")"; return 1; }
}

# The compiler and Homebrew itself cannot be installed from here.
macos_prerequisites() {
    if ! command -v c++ >/dev/null 2>&1; then
        problem "no C++ compiler: install Xcode's command line tools (xcode-select --install), then run this again"
        return 1
    fi
    if ! command -v brew >/dev/null 2>&1; then
        problem "Homebrew is needed to install cmake, ninja, nlohmann-json and googletest; install it from its site, then run this again"
        return 1
    fi
}

main() {
    local check_only=false bench=false
    [ "${1:-}" = --check ] && { check_only=true; shift; }
    [ "${1:-}" = --bench ] && { bench=true; shift; }
    [ $# -eq 0 ] || { problem "usage: $0 [--check] [--bench]"; return 2; }
    if $bench; then
        DEBIAN_PACKAGES+=("${DEBIAN_BENCH_PACKAGES[@]}")
        HOMEBREW_FORMULAE+=("${HOMEBREW_BENCH_FORMULAE[@]}")
    fi
    local system kind missing entry names=() table=()
    if [ "$(uname -s)" = Darwin ]; then
        macos_prerequisites || return 1
        system=macos kind="Homebrew formulae" table=("${HOMEBREW_FORMULAE[@]}")
        for entry in "${HOMEBREW_FORMULAE[@]}"; do names+=("${entry%|*}"); done
        missing=$(missing_homebrew_formulae "${names[@]}")
    elif command -v apt-get >/dev/null 2>&1 && command -v dpkg-query >/dev/null 2>&1; then
        system=debian kind="Debian packages" table=("${DEBIAN_PACKAGES[@]}")
        for entry in "${DEBIAN_PACKAGES[@]}"; do names+=("${entry%%|*}"); done
        missing=$(missing_debian_packages "${names[@]}")
    else
        # Nothing here can tell what is installed: the build itself will say what it misses.
        problem "neither apt-get nor Homebrew here, so nothing was checked or installed; the build needs cmake, ninja, a C++20 compiler, nlohmann-json 3, GoogleTest and lsof"
        return 0
    fi
    [ -z "$missing" ] && return 0
    say "these $kind are missing:"
    explain "${table[@]}" <<<"$missing"
    $check_only && return 1
    # Package and formula names hold no spaces.
    local install
    install=$(tr '\n' ' ' <<<"$missing")
    if [ $system = macos ]; then
        say "installing them with brew install"
        # shellcheck disable=SC2086
        brew install $install || { problem "brew install $install failed"; return 1; }
    else
        # shellcheck disable=SC2086
        install_with_apt_get $install || return 1
    fi
    say "installed: $install"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -uo pipefail
    main "$@"
fi
