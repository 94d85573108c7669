# bash completion for CorvaneInput: its modes, options and the --inspect tests.
# Needs nothing from the bash-completion package, so sourcing this file is enough.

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
        --driver-status | --help | -h | --version | --list-bridges)
            return 0
            ;;
        esac
    fi

    case $prev in
    --port)
        # Bridge consoles are character devices; offer those before any other path.
        local devices
        devices=$(compgen -G "/dev/cu.usbmodem*" 2>/dev/null; compgen -G "/dev/ttyACM*" 2>/dev/null)
        if [[ -z $cur && -n $devices ]]; then
            COMPREPLY=($devices)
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

    local options="--port --dry-run --pair --service --native-trackpad --trace --trace-limit --record --record-limit --analyze --html --list-bridges --help -h --version" word
    ((COMP_CWORD == 1)) && options+=" --driver-status --inspect"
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
