# Bash completion of zarn and zarn-publish. The verbs and options are read from the program's own
# help text when completing, so that completion always matches the program it completes.

_zarn_complete() {
    local cur=${COMP_WORDS[COMP_CWORD]} program=${COMP_WORDS[0]} verb="" word help
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        case $word in -*) ;; *) [ -z "$verb" ] && verb=$word ;; esac
    done
    help=$("$program" -h 2>&1)
    local words
    if [ -z "$verb" ] && [[ $cur != -* ]]; then
        # The verbs: "    <verb>:" lines after "Verbs:".
        words=$(sed -n '/^Verbs:/,$ s/^    \([a-z-]*\):$/\1/p' <<<"$help")
    elif [ -z "$verb" ]; then
        words=$(sed -n '/^Global options:/,/^Verbs:/ s/.*\(--[A-Za-z-]*\).*/\1/p' <<<"$help")
    else
        words=$(sed -n "/^    $verb:\$/,/^    [a-z-]*:\$/ s/.*\\(--[A-Za-z-]*\\).*/\\1/p" <<<"$help")
    fi
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
    [ ${#COMPREPLY[@]} -gt 0 ] || COMPREPLY=($(compgen -f -- "$cur"))
}

_zarn_publish_complete() {
    local cur=${COMP_WORDS[COMP_CWORD]} help words
    help=$("${COMP_WORDS[0]}" --help 2>&1)
    if [ "$COMP_CWORD" -eq 1 ]; then
        # The verbs: lines indented by two spaces that begin with a lower-case word.
        words=$(sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p' <<<"$help")
    else
        words=$(grep -o -- '--[a-z][a-z-]*' <<<"$help" | sort -u)
    fi
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
    [ ${#COMPREPLY[@]} -gt 0 ] || COMPREPLY=($(compgen -f -- "$cur"))
}

complete -F _zarn_complete zarn
complete -F _zarn_publish_complete zarn-publish
