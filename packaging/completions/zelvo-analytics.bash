# bash completion for zelvo-analytics, zelvo-analyticsd, zelvo-analytics-collector,
# zelvo-analytics-gateway and zelvo-analytics-fleet-view. Installed as PREFIX/share/bash-completion/completions/NAME for each.

_zelvo_analytics() {
  local cur prev words cword
  _init_completion || return
  local common="--app --app-version --user-id --endpoint-dir --help --version"
  local commands="register send consent documents events status backup forward dashboard help"
  local command="" i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --app | --app-version | --user-id | --endpoint-dir | --db | --batch-size | --data-class | \
        --session | --limit | --listen) ((i++)) ;;
      -*) ;;
      *) command=${words[i]}; break ;;
    esac
  done
  case $prev in
    --endpoint-dir) _filedir -d; return ;;
    --db) _filedir db; return ;;
    --app | --app-version | --user-id | --batch-size | --data-class | --session | --limit | \
      --listen) return ;;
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
    dashboard) options+=" --db --listen --allow-remote" ;;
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
      --max-db-mb | --keep-days | --forward-nats | --forward-otlp | --metrics) return ;;
  esac
  COMPREPLY=($(compgen -W "--endpoint-dir --db --policy --foreground --log-file --log-level
    --idle-timeout-ms --max-connections --max-connections-per-process --max-memory-mb
    --max-db-mb --keep-days --forward-nats --forward-otlp --metrics --help --version" -- "$cur"))
}
complete -F _zelvo_analyticsd zelvo-analyticsd

_zelvo_analytics_collector() {
  local cur prev words cword
  _init_completion || return
  case $prev in
    --credentials) _filedir; return ;;
    --log-level) COMPREPLY=($(compgen -W "error warning info debug" -- "$cur")); return ;;
    --nats | --stream | --subject | --durable | --postgres | --batch | --connections | \
      --ack-wait-ms | --max-ack-pending | --metrics | --replicas | --max-age-hours | --max-bytes | \
      --duplicate-window-seconds | --max-message-bytes) return ;;
  esac
  COMPREPLY=($(compgen -W "--nats --credentials --stream --subject --durable --postgres --batch
    --connections --ack-wait-ms --max-ack-pending --log-level --metrics --create-stream --replicas
    --max-age-hours --max-bytes --duplicate-window-seconds --max-message-bytes --help
    --version" -- "$cur"))
}
complete -F _zelvo_analytics_collector zelvo-analytics-collector

_zelvo_analytics_gateway() {
  local cur prev words cword
  _init_completion || return
  case $prev in
    --tls-cert | --tls-key) _filedir pem; return ;;
    --tokens | --credentials) _filedir; return ;;
    --log-level) COMPREPLY=($(compgen -W "error warning info debug" -- "$cur")); return ;;
    --listen | --nats | --subject-prefix | --max-request-bytes | --max-message-bytes | \
      --max-concurrent | --rate | --burst | --metrics) return ;;
  esac
  COMPREPLY=($(compgen -W "--listen --tls-cert --tls-key --tokens --nats --credentials
    --subject-prefix --max-request-bytes --max-message-bytes --max-concurrent --rate --burst
    --metrics --log-level --help --version" -- "$cur"))
}
complete -F _zelvo_analytics_gateway zelvo-analytics-gateway

_zelvo_analytics_fleet_view() {
  local cur prev words cword
  _init_completion || return
  case $prev in
    --postgres | --listen | --collector | --settle-seconds | --prepare) return ;;
  esac
  COMPREPLY=($(compgen -W "--postgres --listen --allow-remote --collector --settle-seconds
    --prepare --help --version" -- "$cur"))
}
complete -F _zelvo_analytics_fleet_view zelvo-analytics-fleet-view
