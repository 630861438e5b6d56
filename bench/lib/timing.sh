# Shared by the benchmark scripts (sourced, bash): times whole processes the same way for every
# contender and records min/median/max wall-clock seconds.
#
#   contender NAME 'PREPARE' 'COMMAND'   adds a contender to the next case; PREPARE runs untimed
#                                        before every run of COMMAND (removing its outputs, say)
#   measure CASE RUNS                    one untimed warm-up of each contender, then RUNS rounds;
#                                        round r starts with contender r mod n, so no contender
#                                        always runs first or right after the same neighbour.
#                                        Appends one row per contender to $BENCH_RESULTS and
#                                        forgets the contenders.
#   note TEXT                            appends a free-text line to the results
#
# COMMAND is run by eval under bash's `time` keyword: a single command costs exactly one fork and
# exec, the same for every contender, and no helper process or interpreter start-up lands inside
# anybody's time. Besides the wall-clock time, `time` gives the CPU time of the processes the
# command ran, which tells how much of a slow run was spent waiting for a busy machine. Standard output is discarded; standard error
# goes to $BENCH_LOG. A contender that exits with a failure stops the benchmark.
#
# Rows of $BENCH_RESULTS (tab-separated):
#   time <case> <contender> <min> <median> <max> <cpu median>      seconds
#   note <text>

export LC_ALL=C

BENCH_RESULTS=${BENCH_RESULTS:-/dev/stdout}
BENCH_LOG=${BENCH_LOG:-/dev/stderr}
bench_names=()
bench_prepares=()
bench_commands=()

contender() {
    bench_names+=("$1")
    bench_prepares+=("$2")
    bench_commands+=("$3")
}

note() {
    printf 'note\t%s\n' "$*" >>"$BENCH_RESULTS"
}

# Runs contender $1 once and prints its wall-clock seconds and the CPU seconds (user + system)
# of the processes it ran, as bash's `time` keyword measures them.
bench_run_once() {
    local i=$1 TIMEFORMAT='%3R %3U %3S' times
    eval "${bench_prepares[$i]}" >/dev/null 2>>"$BENCH_LOG" || {
        echo "bench: preparing '${bench_names[$i]}' failed" >&2
        return 1
    }
    times=$( { time eval "${bench_commands[$i]}" >/dev/null 2>>"$BENCH_LOG" ; } 2>&1 ) || {
        echo "bench: '${bench_names[$i]}' failed (see $BENCH_LOG)" >&2
        return 1
    }
    set -- $times
    awk -v r="$1" -v u="$2" -v s="$3" 'BEGIN { printf "%.3f %.3f\n", r, u + s }'
}

# min, median and max of column $1 of the lines on standard input.
bench_stats() {
    awk -v c="$1" '{ print $c }' | sort -g | awk '{ v[NR] = $1 }
        END {
            if (NR % 2) m = v[(NR + 1) / 2]; else m = (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "%.3f\t%.3f\t%.3f\n", v[1], m, v[NR]
        }'
}

measure() {
    local case=$1 runs=$2 n=${#bench_names[@]} i r j t
    local -a times
    for ((i = 0; i < n; i++)); do
        bench_run_once "$i" >/dev/null || return 1
        times[i]=""
    done
    for ((r = 0; r < runs; r++)); do
        for ((j = 0; j < n; j++)); do
            i=$(((r + j) % n))
            t=$(bench_run_once "$i") || return 1
            times[i]+="$t"$'\n'
        done
    done
    for ((i = 0; i < n; i++)); do
        printf 'time\t%s\t%s\t%s\t%s\n' "$case" "${bench_names[$i]}" \
            "$(printf '%s' "${times[i]}" | bench_stats 1)" \
            "$(printf '%s' "${times[i]}" | bench_stats 2 | cut -f2)" >>"$BENCH_RESULTS"
    done
    bench_names=()
    bench_prepares=()
    bench_commands=()
}
