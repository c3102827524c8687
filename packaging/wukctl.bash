# Bash completion of wukctl: its commands, each command's options, the
# first words of option values, and file and folder names where a command
# takes a FILE. Installed as share/bash-completion/completions/wukctl, where
# bash-completion loads it on the first <Tab> after "wukctl"; or source it.

_wukctl_commands="upload progress ls watch cancel config version"
_wukctl_common="--address --json --help -h"

# The options of one command besides the common ones.
_wukctl_options() {
    case $1 in
        upload) echo "--record --to --name --sha256" ;;
        watch) echo "--interval" ;;
    esac
}

_wukctl() {
    # The line up to the cursor in blank-separated words: bash's own words
    # break at ":" and "=", which storage:// URIs and --opt=VALUE hold.
    local line=${COMP_LINE:0:COMP_POINT}
    local -a words
    read -ra words <<<"$line"
    local cur=""
    if [[ $line != *[[:space:]] && ${#words[@]} -gt 1 ]]; then
        cur=${words[-1]}
        unset 'words[-1]'
    fi

    # The command: the first word that is neither an option nor its value.
    local cmd="" expect_value="" w
    for w in "${words[@]:1}"; do
        if [[ -n $expect_value ]]; then
            expect_value=""
            continue
        fi
        case $w in
            --address | --record | --to | --name | --sha256 | --interval) expect_value=1 ;;
            -*) ;;
            *) [[ -z $cmd ]] && cmd=$w ;;
        esac
    done

    # An option's value: after the option, or after "=" in the same word.
    local option="" value=""
    if [[ -n $expect_value ]]; then
        option=${words[-1]}
        value=$cur
    elif [[ $cur == --*=* ]]; then
        option=${cur%%=*}
        value=${cur#*=}
    fi
    if [[ -n $option ]]; then
        local -a values=()
        case $option in
            --address) values=("tcp://127.0.0.1:8091") ;;
            --to) values=("storage://") ;;
            --record) values=("warehouses/") ;;
        esac
        mapfile -t COMPREPLY < <(compgen -W "${values[*]}" -- "$value")
        # bash replaces only what follows the value's last ":".
        if [[ $value == *:* ]]; then
            local done_part=${value%"${value##*:}"}
            COMPREPLY=("${COMPREPLY[@]#"$done_part"}")
        fi
        [[ $option == --address ]] || compopt -o nospace 2>/dev/null
        return 0
    fi

    if [[ -z $cmd ]]; then
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "$_wukctl_common" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "$_wukctl_commands" -- "$cur")
        fi
        return 0
    fi
    [[ " $_wukctl_commands " == *" $cmd "* ]] || return 0
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(_wukctl_options "$cmd") $_wukctl_common" -- "$cur")
        return 0
    fi
    case $cmd in
        upload | progress | cancel)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            ;;
    esac
    return 0
}

complete -F _wukctl wukctl
