#!/usr/bin/env bash
# Builds the helper, installs it to a temporary prefix and checks that it installs like a
# native tool: the manual page renders and covers the options and published states, the bash
# and zsh completions load and offer only what may follow the words typed (--port: the listed
# consoles), the systemd unit and the launchd property list name the installed helper and pass
# their validators, and the packages build.
# Exits 0 only when every check passed; each failure is named.
#
#   ./scripts/check-install.sh [--build-dir DIR] [--no-build] [--no-package]
#
# --no-build installs what DIR already holds (CTest uses this); --no-package skips CPack.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build-install
BUILD_FIRST=true
PACKAGE=true
while [ $# -gt 0 ]; do
    case $1 in
    --build-dir) BUILD=$(cd "$ROOT" && realpath -m "${2:?--build-dir needs a directory}"); shift 2 ;;
    --no-build) BUILD_FIRST=false; shift ;;
    --no-package) PACKAGE=false; shift ;;
    *) echo "usage: $0 [--build-dir DIR] [--no-build] [--no-package]" >&2; exit 2 ;;
    esac
done

failures=0
pass() { printf 'ok      %s\n' "$*"; }
fail() { printf 'FAILED  %s\n' "$*" >&2; failures=$((failures + 1)); }
skip() { printf 'skipped %s\n' "$*"; }
# Fails at once: later checks make no sense without this step.
fatal() { printf 'FAILED  %s\n' "$*" >&2; exit 1; }

for tool in cmake man xmllint bash; do
    command -v "$tool" >/dev/null 2>&1 ||
        fatal "$tool is missing (Debian: cmake, man-db, libxml2-utils, bash)"
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/corvane-install.XXXXXX") || fatal "cannot make a temporary directory"
bridge_pids=()
trap 'kill "${bridge_pids[@]}" 2>/dev/null; rm -rf "$WORK"' EXIT
PREFIX=$WORK/prefix

if $BUILD_FIRST; then
    generator=()
    if [ ! -f "$BUILD/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
    echo "== Building in $BUILD"
    if ! { cmake -S "$ROOT" -B "$BUILD" "${generator[@]}" -DBUILD_TESTING=OFF &&
           cmake --build "$BUILD"; } >"$WORK/build.log" 2>&1; then
        tail -n 40 "$WORK/build.log" >&2
        fatal "the build"
    fi
fi

echo "== Installing to $PREFIX"
cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log" 2>&1 ||
    { cat "$WORK/install.log" >&2; fatal "cmake --install"; }

HELPER=$PREFIX/bin/CorvaneInput
MANPAGE=$PREFIX/share/man/man1/CorvaneInput.1
BASH_COMPLETION=$PREFIX/share/bash-completion/completions/CorvaneInput
ZSH_COMPLETION=$PREFIX/share/zsh/site-functions/_CorvaneInput
UNIT=$PREFIX/share/systemd/user/corvane-input.service
PLIST=$PREFIX/share/CorvaneInput/launchd/com.corvane.input-helper.plist

for file in "$HELPER" "$PREFIX/bin/corvane-virtual-driver" "$PREFIX/bin/corvane-bridge-sim" \
    "$PREFIX/bin/corvane-setup"; do
    [ -x "$file" ] && pass "installed ${file#"$PREFIX"/}" || fail "not installed or not executable: ${file#"$PREFIX"/}"
done
DOCS=$PREFIX/share/doc/CorvaneInput
for file in "$MANPAGE" "$BASH_COMPLETION" "$ZSH_COMPLETION" "$UNIT" "$PLIST" "$DOCS/README.md" \
    "$DOCS/tools/virtual-driver/README.md" "$DOCS/tools/bridge-sim/README.md" "$DOCS/tools/setup-app/README.md"; do
    [ -f "$file" ] && pass "installed ${file#"$PREFIX"/}" || fail "not installed: ${file#"$PREFIX"/}"
done

# Every link between the installed pages leads to an installed page.
while IFS= read -r page; do
    while IFS= read -r target; do
        [ -f "$(dirname "$page")/$target" ] && pass "${page#"$DOCS"/} links to $target" ||
            fail "${page#"$DOCS"/} links to $target, which is not installed"
    done < <(grep -o ']([^)#:][^)#:]*[)#]' "$page" | sed 's/^](//; s/[)#]$//' | sort -u)
done < <(find "$DOCS" -name '*.md')

# The installed helper runs, and its usage names the options the page and completions must know.
if usage=$("$HELPER" --help 2>&1); then
    pass "installed CorvaneInput --help exits 0"
else
    fail "installed CorvaneInput --help: $usage"
fi
options=$(grep -o -- '--[a-z][a-z-]*' <<<"$usage" | sort -u)
[ -n "$options" ] || fail "no options found in the usage text"

# Every installed program names its version, and its help points to the page.
version=$("$HELPER" --version 2>&1) || fail "installed CorvaneInput --version: $version"
for program in CorvaneInput corvane-virtual-driver corvane-bridge-sim corvane-setup; do
    out=$("$PREFIX/bin/$program" --version 2>&1) && [ "$out" = "$program ${version#CorvaneInput }" ] &&
        pass "$program --version: $out" || fail "$program --version: '$out', not '$program ${version#CorvaneInput }'"
    out=$("$PREFIX/bin/$program" --help 2>&1) && grep -q -F "man CorvaneInput" <<<"$out" &&
        pass "$program --help exits 0 and points to man CorvaneInput" || fail "$program --help: $out"
    # Every page the help names under the prefix is installed; a stand-in names its own README.
    pages=$(grep -o 'share/doc/CorvaneInput/[^ ]*\.md' <<<"$out" | sort -u)
    [ "$program" = CorvaneInput ] || [ -n "$pages" ] || fail "$program --help names no README of its own"
    for named in $pages; do
        [ -f "$PREFIX/$named" ] && pass "$program --help points to $named, which is installed" ||
            fail "$program --help points to $named, which is not installed"
    done
done

# Manual page: renders without a pager or warnings, has the usual sections, and speaks of every
# option, every published state and every state-directory file.
if [ -f "$MANPAGE" ]; then
    page=$(MANPAGER=cat MANWIDTH=100 LC_ALL=C.UTF-8 man -l "$MANPAGE" 2>"$WORK/man.err")
    if [ -n "$page" ]; then pass "man -l renders the page"; else fail "man -l rendered nothing: $(cat "$WORK/man.err")"; fi
    warnings=$(LC_ALL=C.UTF-8 man --warnings -l -Tutf8 "$MANPAGE" 2>&1 >/dev/null)
    [ -z "$warnings" ] && pass "the page renders without warnings" || fail "man warnings: $warnings"
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS COMMANDS ENVIRONMENT FILES "EXIT STATUS" "SEE ALSO"; do
        grep -q "^$section\$" <<<"$page" || fail "the page has no $section section"
    done
    # The page's foot carries the version the helper prints.
    grep -q -F "Corvane ${version#CorvaneInput }" <<<"$(tail -n 1 <<<"$page")" &&
        pass "the page carries the version: ${version#CorvaneInput }" ||
        fail "the page's foot lacks '${version#CorvaneInput }': $(tail -n 1 <<<"$page")"
    # The page in the source tree reads as well with man -l, with the plain version.
    source_foot=$(MANPAGER=cat MANWIDTH=100 LC_ALL=C.UTF-8 man -l "$ROOT/dist/man/CorvaneInput.1" 2>/dev/null | tail -n 1)
    plain=${version#CorvaneInput }
    plain=${plain%% *}
    grep -q -F "Corvane $plain " <<<"$source_foot" && ! grep -q @ <<<"$source_foot" &&
        pass "the source page's foot reads Corvane $plain" || fail "the source page's foot: $source_foot"
    missing=()
    states=$(sed -n 's/.*enum class State *{\([^}]*\)}.*/\1/p' "$ROOT/src/CorvaneInput/coordination/HelperStatus.h" | tr -d ' ' | tr ',' ' ')
    [ -n "$states" ] || fail "cannot read the published states from HelperStatus.h"
    for word in $options $states CORVANE_STATE_DIR input-helper.json console-hold console.sock; do
        grep -q -F -- "$word" <<<"$page" || missing+=("$word")
    done
    [ ${#missing[@]} -eq 0 ] && pass "the page covers the options, states and state files" ||
        fail "the page never mentions: ${missing[*]}"
    if MANPATH=$PREFIX/share/man: MANPAGER=cat man -w CorvaneInput >/dev/null 2>&1; then
        pass "man finds CorvaneInput(1) under the prefix"
    else
        fail "man -w CorvaneInput finds no page with MANPATH=$PREFIX/share/man"
    fi
fi

# --port completes to the consoles the helper lists: a simulated bridge, published on a simulated
# IOKit, gives it one. Both completions are checked against it; console stays empty without it.
console=""
socket=$WORK/run/iokit.sock
if [ -x "$PREFIX/bin/corvane-virtual-driver" ] && [ -x "$PREFIX/bin/corvane-bridge-sim" ]; then
    mkdir -m 700 "$WORK/run"
    "$PREFIX/bin/corvane-virtual-driver" --socket "$socket" --quiet >/dev/null 2>&1 &
    bridge_pids+=($!)
    "$PREFIX/bin/corvane-bridge-sim" --publish-socket "$socket" >"$WORK/bridge.out" 2>&1 &
    bridge_pids+=($!)
    # The bridge says so once the driver has its entry; generous for a loaded machine.
    for _ in $(seq 200); do grep -q '^bridge-sim: published' "$WORK/bridge.out" && break; sleep 0.1; done
    console=$(sed -n 's/^bridge-sim: console at //p' "$WORK/bridge.out")
    [ -n "$console" ] || fail "the simulated bridge published no console: $(cat "$WORK/bridge.out")"
fi

# The options of the usage that the offers given (one a line) lack, each followed by a space.
options_missing() {
    local option
    for option in $options; do
        # --mouse belongs after an --inspect test, checked on its own.
        [ "$option" = --mouse ] || grep -q -x -F -- "$option" <<<"$1" || printf '%s ' "$option"
    done
}

# Bash completion: completes in a plain non-interactive bash. Each check prints the offers for
# the words given after the command name.
complete_words() {
    bash --norc --noprofile -c '
        source "$1" || exit 1
        shift
        COMP_WORDS=("${COMPLETED:-CorvaneInput}" "$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE="${COMP_WORDS[*]}"
        COMP_POINT=${#COMP_LINE}
        _CorvaneInput
        printf "%s\n" "${COMPREPLY[@]}" | sort' bash "$BASH_COMPLETION" "$@"
}
if [ -f "$BASH_COMPLETION" ]; then
    spec=$(bash --norc --noprofile -c 'source "$1" && complete -p CorvaneInput' bash "$BASH_COMPLETION" 2>&1)
    [ "$spec" = "complete -F _CorvaneInput CorvaneInput" ] && pass "bash: complete -p CorvaneInput" ||
        fail "bash completion not registered: $spec"
    offered=$(complete_words --inspect "" | tr '\n' ' ')
    [ "$offered" = "neutral watchdog " ] && pass "bash: --inspect offers neutral watchdog" ||
        fail "bash: --inspect offers '$offered'"
    offered=$(complete_words --inspect watchdog "" | tr '\n' ' ')
    [ "$offered" = "--mouse " ] && pass "bash: --inspect TEST offers --mouse" || fail "bash: --inspect TEST offers '$offered'"
    offered=$(complete_words --pair "" | tr '\n' ' ')
    [ "$offered" = "keyboard mouse trackpad " ] && pass "bash: --pair offers the device kinds" ||
        fail "bash: --pair offers '$offered'"
    # Only what may follow the words typed.
    offers_after() {
        local expected=$1 offered
        shift
        offered=$(complete_words "$@" | sed '/^$/d' | tr '\n' ' ')
        [ "$offered" = "$expected" ] && pass "bash: after '$*' it offers '${expected% }'" ||
            fail "bash: after '$*' it offers '$offered', not '$expected'"
    }
    for ending in --help -h --version --list-bridges --driver-status "--dry-run --version" "--port x --help"; do
        # shellcheck disable=SC2086
        offers_after "" $ending ""
    done
    offers_after "--html --trace " --analyze session.rec ""
    offers_after "--trace " --analyze session.rec --html page.html ""
    offered=$(complete_words --service "")
    grep -q -x -F -- --pair <<<"$offered" && fail "bash: --service is followed by --pair" ||
        pass "bash: --service is not followed by --pair"
    offered=$(complete_words --pair mouse "")
    grep -q -x -F -- --service <<<"$offered" && fail "bash: --pair is followed by --service" ||
        pass "bash: --pair is not followed by --service"
    offered=$(complete_words --port x "")
    if grep -q -x -E -- '--(driver-status|inspect|analyze|html|port)' <<<"$offered"; then
        fail "bash: after --port x it offers an inspection, an analysis or --port again: $(tr '\n' ' ' <<<"$offered")"
    else
        pass "bash: after --port x it offers no inspection, no analysis and no second --port"
    fi
    offered=$(complete_words --dry-run "")
    grep -q -x -E -- '--(driver-status|inspect)' <<<"$offered" && fail "bash: an inspection is offered after --dry-run" ||
        pass "bash: an inspection is offered only as the first word"
    if [ -n "$console" ]; then
        offered=$(CORVANE_IOKIT_SOCKET=$socket COMPLETED=$HELPER complete_words --port "" | tr '\n' ' ')
        [ "$offered" = "$console " ] && pass "bash: --port offers the listed console $console" ||
            fail "bash: --port offers '$offered', not the console '$console' ($(cat "$WORK/bridge.out"))"
    else
        skip "bash: --port's consoles (the stand-ins are not installed)"
    fi
    lacking=$(options_missing "$(complete_words "")")
    [ -z "$lacking" ] && pass "bash: every option of the usage is offered" ||
        fail "bash: not offered as first word: $lacking"
    # With the bash-completion package, the completion loads on demand from the prefix's data
    # directory, as in an interactive shell (older releases look only in XDG_DATA_DIRS, newer
    # ones also beside the command found in PATH).
    loader=/usr/share/bash-completion/bash_completion
    if [ -f "$loader" ]; then
        spec=$(PATH=$PREFIX/bin:$PATH XDG_DATA_DIRS=$PREFIX/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share} \
            bash --norc --noprofile -c '
            source "$1" >/dev/null 2>&1
            __load_completion CorvaneInput || _completion_loader CorvaneInput
            complete -p CorvaneInput' bash "$loader" 2>&1)
        [ "$spec" = "complete -F _CorvaneInput CorvaneInput" ] && pass "bash-completion loads it on demand" ||
            fail "bash-completion does not load it from the prefix: $spec"
    else
        skip "bash-completion's on-demand loading (package bash-completion not installed)"
    fi
fi

# Zsh completion: the same cases as bash's, completed by a real zsh on a pseudo-terminal with
# the installed directory on fpath. Each case is a line typed, then how to judge the offers.
zsh_lines=()
zsh_judges=()
# Offers exactly the words given (sorted, each followed by a space) after the words typed.
zsh_offers() { zsh_judges+=("exactly $1"); zsh_lines+=("$2"); }
# Offers something, but no word that the extended regular expression matches as a whole.
zsh_never() { zsh_judges+=("never $1"); zsh_lines+=("$2"); }
# Offers every option of the usage.
zsh_every() { zsh_judges+=(every); zsh_lines+=("$1"); }
# Offers each of the words given, among others.
zsh_also() { zsh_judges+=("also $1"); zsh_lines+=("$2"); }
if command -v zsh >/dev/null 2>&1 && [ -f "$ZSH_COMPLETION" ]; then
    zsh -n "$ZSH_COMPLETION" 2>"$WORK/zsh.err" && pass "zsh -n accepts the zsh completion" ||
        fail "zsh completion: $(cat "$WORK/zsh.err")"
    zsh_offers "neutral watchdog " "CorvaneInput --inspect "
    zsh_offers "--mouse " "CorvaneInput --inspect watchdog "
    zsh_offers "keyboard mouse trackpad " "CorvaneInput --pair "
    for ending in --help -h --version --list-bridges --driver-status "--dry-run --version" "--port x --help"; do
        zsh_offers "" "CorvaneInput $ending "
    done
    zsh_offers "--html --trace " "CorvaneInput --analyze session.rec "
    zsh_offers "--trace " "CorvaneInput --analyze session.rec --html page.html "
    zsh_never --pair "CorvaneInput --service "
    zsh_never --service "CorvaneInput --pair mouse "
    zsh_never "--(driver-status|inspect|analyze|html|port)" "CorvaneInput --port x "
    zsh_never "--(driver-status|inspect)" "CorvaneInput --dry-run "
    zsh_also "--help --list-bridges --version" "CorvaneInput --dry-run "
    [ -n "$console" ] && zsh_offers "$console " "$HELPER --port "
    zsh_every "CorvaneInput "
    mkdir "$WORK/zsh"
    CORVANE_IOKIT_SOCKET=$socket zsh -f "$ROOT/scripts/zsh-offers.zsh" "$(dirname "$ZSH_COMPLETION")" "$WORK/zsh" \
        "${zsh_lines[@]}" 2>"$WORK/zsh.err"
    status=$?
    if [ "$status" -eq 2 ]; then
        skip "zsh completion's offers ($(cat "$WORK/zsh.err"))"
    elif [ "$status" -ne 0 ]; then
        fail "zsh completion: $(cat "$WORK/zsh.err")"
    else
        zsh_failed=false
        zsh_fail() { fail "$@"; zsh_failed=true; }
        for i in "${!zsh_lines[@]}"; do
            typed=${zsh_lines[$i]}
            judge=${zsh_judges[$i]}
            offered=$(sed '/^$/d' "$WORK/zsh/$((i + 1))" | sort -u)
            case $judge in
            exactly*)
                expected=${judge#exactly }
                [ "$(tr '\n' ' ' <<<"$offered" | sed 's/^ $//')" = "$expected" ] &&
                    pass "zsh: after '$typed' it offers '${expected% }'" ||
                    zsh_fail "zsh: after '$typed' it offers '$(tr '\n' ' ' <<<"$offered")', not '$expected'" ;;
            never*)
                unwanted=${judge#never }
                [ -n "$offered" ] && ! grep -q -x -E -- "$unwanted" <<<"$offered" &&
                    pass "zsh: after '$typed' it offers options, none like $unwanted" ||
                    zsh_fail "zsh: after '$typed' it offers '$(tr '\n' ' ' <<<"$offered")', nothing or $unwanted" ;;
            also*)
                lacking=""
                for word in ${judge#also }; do grep -q -x -F -- "$word" <<<"$offered" || lacking+=" $word"; done
                [ -z "$lacking" ] && pass "zsh: after '$typed' it offers${judge#also}, among others" ||
                    zsh_fail "zsh: after '$typed' it does not offer$lacking" ;;
            every)
                lacking=$(options_missing "$offered")
                [ -z "$lacking" ] && pass "zsh: every option of the usage is offered" ||
                    zsh_fail "zsh: not offered as first word: $lacking" ;;
            esac
        done
        $zsh_failed && printf 'zsh showed on its terminal:\n%s\n' "$(cat -v "$WORK/zsh/transcript" | tail -c 4000)" >&2
    fi
    [ -n "$console" ] || skip "zsh: --port's consoles (the stand-ins are not installed)"
else
    skip "zsh completion (zsh not installed)"
fi
if [ ${#bridge_pids[@]} -gt 0 ]; then
    kill "${bridge_pids[@]}" 2>/dev/null
    wait "${bridge_pids[@]}" 2>/dev/null
    bridge_pids=()
fi

# The udev rule that gives the user at the seat /dev/uhid and the bridge's console (Linux).
UDEV_RULE=$PREFIX/lib/udev/rules.d/70-corvane-input.rules
if [ "$(uname -s)" = Linux ]; then
    if [ -f "$UDEV_RULE" ]; then
        pass "installed ${UDEV_RULE#"$PREFIX"/}"
        grep -Eq '^KERNEL=="uhid", SUBSYSTEM=="misc", .*TAG\+="uaccess"' "$UDEV_RULE" &&
            pass "the udev rule gives /dev/uhid to the user at the seat" || fail "the udev rule does not grant /dev/uhid"
        grep -Eq '^SUBSYSTEM=="tty", KERNEL=="ttyACM\*", ATTRS\{idVendor\}=="05ac", ATTRS\{idProduct\}=="0321", .*TAG\+="uaccess"' "$UDEV_RULE" &&
            pass "the udev rule gives the bridge's console (05ac:0321) to the user at the seat" ||
            fail "the udev rule does not grant the bridge's console 05ac:0321"
    else
        fail "not installed: ${UDEV_RULE#"$PREFIX"/}"
    fi
fi

# Service definitions: both start the installed helper as the service.
if [ -f "$UNIT" ]; then
    exec_start=$(sed -n 's/^ExecStart=//p' "$UNIT")
    [ "$exec_start" = "$HELPER --service" ] && pass "the unit starts $HELPER --service" ||
        fail "the unit's ExecStart is '$exec_start', not '$HELPER --service'"
    if command -v systemd-analyze >/dev/null 2>&1; then
        # A user manager needs a runtime directory; the page is looked up for Documentation=.
        mkdir -p "$WORK/runtime" && chmod 700 "$WORK/runtime"
        verify() { XDG_RUNTIME_DIR=$WORK/runtime MANPATH=$PREFIX/share/man: systemd-analyze "$@" "$UNIT" 2>&1; }
        if out=$(verify --user verify); then
            pass "systemd-analyze --user verify accepts the unit"
        elif grep -q 'Failed to initialize manager' <<<"$out" && out=$(verify verify); then
            pass "systemd-analyze verify accepts the unit (no user manager here)"
        else
            fail "systemd-analyze verify: $out"
        fi
    else
        skip "systemd-analyze verify (systemd not installed)"
    fi
fi

if [ -f "$PLIST" ]; then
    if out=$(xmllint --noout "$PLIST" 2>&1); then pass "xmllint: the property list is well-formed"; else fail "xmllint: $out"; fi
    program=$(xmllint --xpath 'string(/plist/dict/key[.="ProgramArguments"]/following-sibling::array[1]/string[1])' "$PLIST" 2>/dev/null)
    argument=$(xmllint --xpath 'string(/plist/dict/key[.="ProgramArguments"]/following-sibling::array[1]/string[2])' "$PLIST" 2>/dev/null)
    [ "$program $argument" = "$HELPER --service" ] && pass "the agent starts $HELPER --service" ||
        fail "the agent's ProgramArguments are '$program $argument'"
    keep_alive=$(xmllint --xpath 'name(/plist/dict/key[.="KeepAlive"]/following-sibling::*[1])' "$PLIST" 2>/dev/null)
    [ "$keep_alive" = true ] && pass "the agent is kept alive" || fail "KeepAlive is '$keep_alive', not true"
    throttle=$(xmllint --xpath 'string(/plist/dict/key[.="ThrottleInterval"]/following-sibling::integer[1])' "$PLIST" 2>/dev/null)
    [ "$throttle" = 10 ] && pass "a helper that dies at launch is restarted at most every 10 s" ||
        fail "ThrottleInterval is '$throttle', not 10"
    if command -v plutil >/dev/null 2>&1; then
        plutil -lint "$PLIST" >/dev/null && pass "plutil -lint" || fail "plutil -lint rejects the property list"
    fi
fi

# Packages: a tarball always, a Debian package where dpkg-deb exists.
if $PACKAGE; then
    command -v cpack >/dev/null 2>&1 || fatal "cpack is missing (Debian: cmake)"
    generators=(TGZ)
    command -v dpkg-deb >/dev/null 2>&1 && generators+=(DEB)
    for generator in "${generators[@]}"; do
        rm -rf "$WORK/packages"
        if (cd "$BUILD" && cpack -G "$generator" -B "$WORK/packages") >"$WORK/cpack.log" 2>&1; then
            package=$(find "$WORK/packages" -maxdepth 1 -type f \( -name '*.tar.gz' -o -name '*.deb' \) | head -n 1)
            case $package in
            *.tar.gz) listing=$(tar tzf "$package") ;;
            *.deb) listing=$(dpkg-deb -c "$package") ;;
            *) listing="" ;;
            esac
            if grep -q 'bin/CorvaneInput$' <<<"$listing" && grep -q 'systemd/user/corvane-input.service$' <<<"$listing" &&
                grep -q 'man1/CorvaneInput.1$' <<<"$listing"; then
                pass "cpack -G $generator built $(basename "$package")"
            else
                fail "cpack -G $generator: the package lacks the helper, the unit or the page"
            fi
        else
            tail -n 20 "$WORK/cpack.log" >&2
            fail "cpack -G $generator"
        fi
    done
else
    skip "packages (--no-package)"
fi

if [ "$failures" -gt 0 ]; then
    echo "check-install: $failures check(s) FAILED" >&2
    exit 1
fi
echo "check-install: every check passed"
