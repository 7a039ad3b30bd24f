# bash completion for vorb(1).
#
# Stores are offered by their names, without the .dir or .pag of their
# files: "users" for users.dir and users.pag.

_vorb_stores() {
  local cur=$1 f stem
  local -A seen=()
  local IFS=$'\n'
  for f in $(compgen -f -- "$cur"); do
    if [[ -d $f ]]; then
      COMPREPLY+=("$f/")
      continue
    fi
    case $f in
      *.pag | *.dir) stem=${f%.*} ;;
      *) continue ;;
    esac
    if [[ -z ${seen[$stem]+x} ]]; then
      seen[$stem]=1
      COMPREPLY+=("$stem")
    fi
  done
}

_vorb() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands="get put delete create list count dump load check stats rebuild help"
  local cmd="" i operands=0 word store=""
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      --format | --prefix | --keys) ((i++)) ;;
      -*) ;;
      *)
        if [[ -z $cmd ]]; then
          cmd=$word
        else
          ((operands++ == 0)) && store=$word
        fi
        ;;
    esac
  done
  COMPREPLY=()

  if [[ $prev == --format ]]; then
    COMPREPLY=($(compgen -W "cdb tsv tsv-raw" -- "$cur"))
    return
  fi
  [[ $prev == --prefix ]] && return
  if [[ $prev == --keys ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))
    return
  fi
  local global="--wait --no-lock"
  if [[ -z $cmd ]]; then
    COMPREPLY=($(compgen -W "$commands --help --version $global --no-sync" -- "$cur"))
    return
  fi
  if [[ $cur == -* ]]; then
    local opts="--help"
    [[ $cmd != help ]] && opts+=" $global"
    case $cmd in
      put | delete | load | create) opts+=" --no-sync" ;;  # they sync what they changed
    esac
    case $cmd in
      get | delete) opts+=" --hex --escape --keys" ;;
      list) opts+=" --hex --escape --prefix" ;;
      put) opts+=" --hex --escape --insert" ;;
      dump) opts+=" --format --hex --escape --skip-damaged" ;;
      load) opts+=" --format --hex --escape --insert --skip-invalid --batch" ;;
      check) opts+=" --repair --dry-run --force --undo" ;;
      stats) opts+=" --json" ;;
    esac
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return
  fi
  case $cmd in
    help)
      ((operands == 0)) && COMPREPLY=($(compgen -W "$commands" -- "$cur"))
      ;;
    *)
      if ((operands == 0)); then
        _vorb_stores "$cur"
        # A folder is completed further, a store is done.
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == */ ]] && compopt -o nospace 2>/dev/null
      elif [[ $cmd == dump || $cmd == load ]] && ((operands == 1)); then
        local f
        local IFS=$'\n'
        for f in $(compgen -f -- "$cur"); do
          # A dump never goes into the store's own files.
          [[ $cmd == dump && ( $f == "${store%.[dp][ia][rg]}.pag" || $f == "${store%.[dp][ia][rg]}.dir" ) ]] && continue
          COMPREPLY+=("$f")  # the file to write or read
        done
      fi
      ;;
  esac
}

complete -F _vorb vorb
