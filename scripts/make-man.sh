#!/usr/bin/env bash
# Makes the manual pages of zarn, fennick and zarn-publish from README.md, so that the pages and
# the README cannot drift apart: each page is a short header (name and synopsis) followed by the
# README's section about the program, tables included, converted to roff by lowdown.
#
#   scripts/make-man.sh README.md OUT_DIR VERSION
set -euo pipefail

readme=${1:?usage: make-man.sh README.md OUT_DIR VERSION}
out=${2:?usage: make-man.sh README.md OUT_DIR VERSION}
version=${3:?usage: make-man.sh README.md OUT_DIR VERSION}
mkdir -p "$out"

# The lines of the README from the heading "## $1" up to the next heading of that level, without
# the heading itself; headings below it move up one level.
section() {
    awk -v title="## $1" '
        $0 == title { inside = 1; next }
        inside && /^## / { exit }
        inside && /^```/ { fence = !fence }
        inside { if (!fence && /^###/) sub(/^#/, ""); print }
    ' "$readme"
}

page() { # name summary synopsis section...
    local name=$1 summary=$2 synopsis=$3
    shift 3
    local source="$out/$name.md"
    {
        printf 'title: %s\nsection: 1\nsource: zarn %s\n\n' "$(echo "$name" | tr a-z A-Z)" "$version"
        printf '# NAME\n\n%s - %s\n\n# SYNOPSIS\n\n%s\n\n' "$name" "$summary" "$synopsis"
        for title in "$@"; do
            printf '# %s\n\n' "$(echo "$title" | tr a-z A-Z)"
            section "$title"
            printf '\n'
        done
        printf '# SEE ALSO\n\nThe README of the zarn sources, which these pages are made from.\n'
    } >"$source"
    if ! grep -q '[^[:space:]]' <(section "$1"); then
        echo "make-man: README.md has no section \"## $1\"" >&2
        exit 1
    fi
    lowdown -s -Tman --out-no-smarty "$source" >"$out/$name.1"
    rm -f "$source"
}

page zarn "keep an application up to date from a signed content repository" \
    '`zarn [global options] <verb> [verb options]`' \
    "Using zarn" "After an interrupted update" "The daemon"
page fennick "start the newest installed launcher and remove old installations" \
    '`fennick [launcher arguments]`' \
    "Using fennick"
page zarn-publish "make and maintain signed repositories for zarn" \
    '`zarn-publish <verb> [arguments] [options]`' \
    "Publishing"
