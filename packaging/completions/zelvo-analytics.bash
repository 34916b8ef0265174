# bash completion for zelvo-analytics, zelvo-analyticsd and zelvo-analytics-collector.
# Installed as PREFIX/share/bash-completion/completions/NAME for each of the three.

_zelvo_analytics() {
  local cur prev words cword
  _init_completion || return
  local common="--app --app-version --user-id --endpoint-dir --help --version"
  local commands="register send consent documents events status backup forward help"
  local command="" i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --app | --app-version | --user-id | --endpoint-dir | --db | --batch-size | --data-class | \
        --session | --limit) ((i++)) ;;
      -*) ;;
      *) command=${words[i]}; break ;;
    esac
  done
  case $prev in
    --endpoint-dir) _filedir -d; return ;;
    --db) _filedir db; return ;;
    --app | --app-version | --user-id | --batch-size | --data-class | --session | --limit) return ;;
  esac
  local options=$common
  case $command in
    "") COMPREPLY=($(compgen -W "$commands $common" -- "$cur")); return ;;
    send) options+=" --batch-size --no-register --no-progress --json" ;;
    consent)
      if [[ ${words[i + 1]:-} != get && ${words[i + 1]:-} != set ]] && ((cword == i + 1)); then
        COMPREPLY=($(compgen -W "get set" -- "$cur")); return
      fi
      if [[ ${words[i + 1]} == set && $cur != -* ]]; then
        COMPREPLY=($(compgen -W "marketing= support= product_enhancement=" -- "$cur"))
        compopt -o nospace
        return
      fi
      options+=" --json" ;;
    documents) options+=" --json" ;;
    events) options+=" --db --data-class --session --limit --all --json --follow --summary" ;;
    status) options+=" --db --json" ;;
    backup) options+=" --db" ;;
    forward)
      if ((cword == i + 1)); then COMPREPLY=($(compgen -W "status" -- "$cur")); return; fi
      options+=" --db --json" ;;
    help) COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
    register) ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  else
    _filedir '@(json|jsonl)'
  fi
}
complete -F _zelvo_analytics zelvo-analytics

_zelvo_analyticsd() {
  local cur prev words cword
  _init_completion || return
  case $prev in
    --endpoint-dir) _filedir -d; return ;;
    --db | --log-file) _filedir; return ;;
    --policy) _filedir json; return ;;
    --log-level) COMPREPLY=($(compgen -W "error warning info debug" -- "$cur")); return ;;
    --idle-timeout-ms | --max-connections | --max-connections-per-process | --max-memory-mb | \
      --forward-nats) return ;;
  esac
  COMPREPLY=($(compgen -W "--endpoint-dir --db --policy --foreground --log-file --log-level
    --idle-timeout-ms --max-connections --max-connections-per-process --max-memory-mb
    --forward-nats --help --version" -- "$cur"))
}
complete -F _zelvo_analyticsd zelvo-analyticsd

_zelvo_analytics_collector() {
  local cur prev words cword
  _init_completion || return
  case $prev in
    --credentials) _filedir; return ;;
    --log-level) COMPREPLY=($(compgen -W "error warning info debug" -- "$cur")); return ;;
    --nats | --stream | --subject | --durable | --postgres | --batch | --ack-wait-ms | \
      --max-ack-pending) return ;;
  esac
  COMPREPLY=($(compgen -W "--nats --credentials --stream --subject --durable --postgres --batch
    --ack-wait-ms --max-ack-pending --log-level --help --version" -- "$cur"))
}
complete -F _zelvo_analytics_collector zelvo-analytics-collector
