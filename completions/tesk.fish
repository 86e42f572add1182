# fish completion for tesk
#
# Commands, subcommands and options, and remote names after -r/--remote. The
# names come from the registry tesk itself reads: hosts.json beside the tesk
# executable found on PATH, with symbolic links resolved.

# The remotes that both StoredHosts and StoredAuth name, one a line, read with
# a small JSON scanner in awk, since neither jq nor python can be counted on.
function __tesk_remote_names
    set -l exe (command -s tesk); or return 0
    set exe (readlink -f -- $exe); or return 0
    set -l registry (string replace -r '/[^/]*$' '' -- $exe)/hosts.json
    test -r $registry; or return 0
    env LC_ALL=C awk '
    # Bytes, written one by one: awk runs in the C locale, where %c is a byte.
    function utf8(cp) {
        if (cp < 128) return sprintf("%c", cp)
        if (cp < 2048) return sprintf("%c%c", 192 + int(cp / 64), 128 + cp % 64)
        return sprintf("%c%c%c", 224 + int(cp / 4096), 128 + int(cp / 64) % 64, 128 + cp % 64)
    }
    function hex(h,    i, v) {
        v = 0
        for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789abcdef", tolower(substr(h, i, 1))) - 1
        return v
    }
    { text = text $0 "\\n" }
    END {
        n = length(text); depth = 0; top = ""; count = 0
        for (i = 1; i <= n; ) {
            c = substr(text, i, 1)
            if (c == "\\"") {
                s = ""
                for (i++; i <= n; ) {
                    c = substr(text, i, 1)
                    if (c == "\\"") break
                    if (c == "\\\\") {
                        e = substr(text, i + 1, 1)
                        if (e == "u") { s = s utf8(hex(substr(text, i + 2, 4))); i += 6; continue }
                        if (e == "n") e = "\\n"; else if (e == "t") e = "\\t"; else if (e == "r") e = "\\r"
                        else if (e == "b") e = "\\b"; else if (e == "f") e = "\\f"
                        s = s e; i += 2; continue
                    }
                    s = s c; i++
                }
                for (i++; substr(text, i, 1) ~ /[ \\t\\r\\n]/; ) i++
                if (substr(text, i, 1) != ":") continue
                # Top-level keys match in any letter case, as tesk reads them.
                if (depth == 1) top = tolower(s)
                else if (depth == 2 && top == "storedhosts") hosts[++count] = s
                else if (depth == 2 && top == "storedauth") auth[s] = 1
                continue
            }
            if (c == "{" || c == "[") depth++
            else if (c == "}" || c == "]") depth--
            i++
        }
        for (k = 1; k <= count; k++) {
            name = hosts[k]
            if ((name in auth) && !(name in seen) && name != "" && index(name, "\\n") == 0) {
                seen[name] = 1
                print name
            }
        }
    }' $registry 2>/dev/null
end

function __tesk_no_command
    not __fish_seen_subcommand_from list reload logs deploy config remote help h
end

complete -c tesk -f
complete -c tesk -n __tesk_no_command -s h -l help -d 'show help'
complete -c tesk -n __tesk_no_command -s v -l version -d 'print the version'
complete -c tesk -n __tesk_no_command -a list -d 'list the currently running lumo processes on the remote server'
complete -c tesk -n __tesk_no_command -a reload -d 'reloads the currently running lumo processes on the remote server'
complete -c tesk -n __tesk_no_command -a logs -d 'logs returns the log of a process on the remote server'
complete -c tesk -n __tesk_no_command -a deploy -d 'deploys the git repository in the current directory'
complete -c tesk -n __tesk_no_command -a config -d 'config allows you to edit the remote lumo config'
complete -c tesk -n __tesk_no_command -a remote -d 'manage the list of remotes'
complete -c tesk -n __tesk_no_command -a 'help h' -d 'Shows a list of commands or help for one command'

complete -c tesk -n '__fish_seen_subcommand_from list reload logs deploy config; and not __fish_seen_subcommand_from remote' -s r -l remote -x -a '(__tesk_remote_names)' -d 'specifies the remote server to connect to'
complete -c tesk -n '__fish_seen_subcommand_from logs' -s p -l process -x -d 'specifies the process to inspect'
complete -c tesk -n 'not __tesk_no_command; and not __fish_seen_subcommand_from help h' -s h -l help -d 'show help'

set -l __tesk_remote_sub 'not __fish_seen_subcommand_from add edit list remove help h'
complete -c tesk -n "__fish_seen_subcommand_from remote; and $__tesk_remote_sub" -a 'add edit' -d 'adds or edit a remote'
complete -c tesk -n "__fish_seen_subcommand_from remote; and $__tesk_remote_sub" -a list -d 'lists all remotes'
complete -c tesk -n "__fish_seen_subcommand_from remote; and $__tesk_remote_sub" -a remove -d 'removes a remote'
complete -c tesk -n "__fish_seen_subcommand_from remote; and $__tesk_remote_sub" -a 'help h' -d 'Shows a list of commands or help for one command'
complete -c tesk -n '__fish_seen_subcommand_from help h; and not __fish_seen_subcommand_from list reload logs deploy config remote' -a 'list reload logs deploy config remote'
