# fish completion for tesk
#
# Commands, subcommands and options, and remote names after -r/--remote, as
# the tesk being completed offers them: `tesk __complete <words>` prints the
# candidates for the last word as NUL-terminated fields (the prefix they
# follow, then a value and a description for each). It reads the registry
# tesk itself reads, hosts.json beside its executable.

function __tesk_complete
    set -l words (commandline -opc)
    set -l exe $words[1]
    if not string match -q -- '*/*' $exe
        set exe (command -s -- $exe); or return 0
    end
    test -x "$exe"; or return 0
    set -l current (commandline -ct | string unescape)
    set -l fields ($exe __complete $words[2..-1] "$current" 2>/dev/null | string split0)
    set -q fields[1]; or return 0
    set -l prefix $fields[1]
    set -l value
    set -l odd 1
    for field in $fields[2..-1]
        if set -q odd[1]
            set value $field
            set -e odd
            continue
        end
        set odd 1
        # fish reads a tab as the start of the description and a line feed
        # as the end of a candidate: a name holding one cannot be offered.
        string match -q -r '[\t\n]' -- $value; and continue
        printf '%s%s\t%s\n' $prefix $value $field
    end
end

complete -c tesk -f -a '(__tesk_complete)'
