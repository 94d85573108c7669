# bash completion for CorvaneInput: its modes, options and the --inspect tests, offering only
# what may follow the words already typed.
# Needs nothing from the bash-completion package, so sourcing this file is enough.

# The consoles the helper being completed would list, one path a line; nothing when it finds none.
_CorvaneInput_consoles() {
    local program=${COMP_WORDS[0]}
    command -v "$program" >/dev/null 2>&1 || program=CorvaneInput
    # A hung lsof must not hang the shell: the listing's own limit is 10 s.
    if command -v timeout >/dev/null 2>&1; then
        timeout 5 "$program" --list-bridges 2>/dev/null
    else
        "$program" --list-bridges 2>/dev/null
    fi | while read -r path _; do [[ $path == /* ]] && printf '%s\n' "$path"; done
}

_CorvaneInput() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    # The inspection commands count only as the first argument and take fixed words after it.
    if ((COMP_CWORD > 1)); then
        case ${COMP_WORDS[1]} in
        --inspect)
            case $COMP_CWORD in
            2) COMPREPLY=($(compgen -W "neutral watchdog" -- "$cur")) ;;
            3) COMPREPLY=($(compgen -W "--mouse" -- "$cur")) ;;
            esac
            return 0
            ;;
        esac
    fi
    # Nothing follows these: they alone decide what runs.
    local word
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        case $word in
        --driver-status | --help | -h | --version | --list-bridges)
            return 0
            ;;
        esac
    done

    case $prev in
    --port)
        local consoles
        consoles=$(_CorvaneInput_consoles)
        if [[ -n $consoles ]]; then
            COMPREPLY=($(compgen -W "$consoles" -- "$cur"))
        else
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
        return 0
        ;;
    --pair)
        COMPREPLY=($(compgen -W "keyboard trackpad mouse" -- "$cur"))
        return 0
        ;;
    --trace | --record | --analyze | --html)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        return 0
        ;;
    --record-limit | --trace-limit)
        return 0
        ;;
    esac

    local options="--port --dry-run --pair --service --native-trackpad --trace --trace-limit --record --record-limit --analyze --html --list-bridges --help -h --version"
    ((COMP_CWORD == 1)) && options+=" --driver-status --inspect"
    local typed=" ${COMP_WORDS[*]:1:COMP_CWORD-1} "
    # An analysis reads a recording: only its page and its trace may join it.
    [[ $typed == *" --analyze "* ]] && options="--html --trace"
    # Neither may join a run on a console.
    [[ $typed == *" --port "* || $typed == *" --service "* || $typed == *" --pair "* || $typed == *" --record "* ]] &&
        options=${options/--analyze --html /}
    # Offer each option once; the service never pairs.
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        options=" $options "
        options=${options/ $word / }
        [[ $word == --service ]] && options=${options/ --pair / }
        [[ $word == --pair ]] && options=${options/ --service / }
    done
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return 0
}

complete -F _CorvaneInput CorvaneInput
