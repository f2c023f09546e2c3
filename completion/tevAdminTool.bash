# SPDX-License-Identifier: MIT
# bash completion for tevAdminTool: subcommands, their options, and paths where a path goes.
# bash-completion loads it on demand from its completions directory, and its helpers do the
# paths (names with blanks complete whole) and the known hosts.

# The paths for a locked path: files and directories, but no Lock-Stake file, which the tool
# refuses where the locked path goes.
_tevAdminTool_lockedPaths() {
  _filedir
  local kept=() candidate
  for candidate in "${COMPREPLY[@]}"; do
    [[ $candidate == *.orvlck ]] || kept+=("$candidate")
  done
  COMPREPLY=("${kept[@]}")
}

_tevAdminTool() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  local words=("${COMP_WORDS[@]:1:COMP_CWORD-1}")
  local level="" word skip="" runWords=0
  # The subcommand words typed so far; after run, how many words of PATH and COMMAND came.
  for word in "${words[@]}"; do
    if [[ -n $skip ]]; then
      skip=""
      continue
    fi
    case "$word" in
      --host | --pid | --ctime | --port | --reason | -w | --wait | -E | --conflict-exit-code |\
      -c | --command | --timeout | --user | --app | --older-than | -o | --output) skip=1; continue ;;
      --) continue ;;
    esac
    case "$level $word" in
      " list" | " release" | " release-one" | " chain" | " show" | " daemon" | " run" |\
      " compat" | " daemon check" | " daemon stop" | " daemon debug" | " daemon log" |\
      " daemon log start" | " daemon log stop" | " daemon log report" | " compat check" |\
      " compat stop" | " compat debug" | " compat log" | " compat log start" |\
      " compat log stop" | " compat log report")
        level="$level $word" ;;
      " run "*) [[ $word == -* ]] || ((runWords++)) ;;
    esac
  done
  level=${level# }
  if [[ $level == run ]] && ((runWords >= 1)); then
    # COMMAND, then its arguments.
    if ((runWords == 1)) && [[ $cur != -* ]]; then
      COMPREPLY=($(compgen -c -- "$cur"))
    else
      _filedir
    fi
    return 0
  fi

  # Options whose value is no path.
  case "$prev" in
    --host)
      _known_hosts_real -- "$cur"
      return 0 ;;
    --user)
      COMPREPLY=($(compgen -u -- "$cur"))
      return 0 ;;
    -o | --output)
      # Comma-separated column names: the one being typed completes after those before it.
      local before="" columns="PATH HOST USER PID CTIME APP OS REASON LOCKED AGE STATUS"
      [[ $cur == *,* ]] && before=${cur%,*},
      COMPREPLY=($(compgen -P "$before" -W "$columns" -- "${cur##*,}"))
      return 0 ;;
    --pid | --ctime | --port | --reason | -w | --wait | -E | --conflict-exit-code | --timeout |\
    --app | --older-than)
      return 0 ;;
    -c | --command)
      COMPREPLY=($(compgen -c -- "$cur"))
      return 0 ;;
  esac

  local subcommands="" options="" paths=""
  case "$level" in
    "") subcommands="list release release-one chain show daemon compat run"
        options="-h --help --version" ;;
    list) options="--host --pid --ctime --user --app --older-than -o --output -n --noheadings
                   -r --raw -J --json --lines-only -0 --null --timeout -h --help"
          paths=dirs ;;
    release) options="--host --pid --ctime --user --app --older-than --force --dry-run -J --json
                      --timeout -h --help"
             paths=dirs ;;
    release-one) options="--force -J --json --timeout -h --help"; paths=files ;;
    chain | show) options="-J --json --timeout -h --help"; paths=files ;;
    daemon) subcommands="check stop debug log"; options="-h --help" ;;
    "daemon log") subcommands="start stop report"; options="-h --help" ;;
    "daemon "*) options="--host --port -J --json --timeout -h --help" ;;
    compat) subcommands="check stop debug log"; options="-h --help" ;;
    "compat log") subcommands="start stop report"; options="-h --help" ;;
    "compat "*) options="--port -J --json --timeout -h --help" ;;
    run) options="--reason -w --wait -n --nonblock -E --conflict-exit-code -c --command --timeout
                  -h --help"
         paths=files ;;
  esac

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  elif [[ -n $subcommands ]]; then
    COMPREPLY=($(compgen -W "$subcommands" -- "$cur"))
  elif [[ $paths == dirs ]]; then
    _filedir -d
  elif [[ $paths == files ]]; then
    _tevAdminTool_lockedPaths
  fi
  return 0
}
complete -F _tevAdminTool tevAdminTool
