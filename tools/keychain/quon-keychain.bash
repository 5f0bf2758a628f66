# bash completion for quon-keychain(8): its verbs, each verb's options, and file names after
# the options that take a store or a key.

_quon_keychain() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local verbs="dump-keychain add-generic-password find-generic-password delete-generic-password"
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "$verbs help --help -h --version" -- "$cur")
    return
  fi
  case $prev in
    -k | --keychain | --key)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    -s | -a | -l) return ;;
  esac
  local options=""
  case ${COMP_WORDS[1]} in
    dump-keychain) options="-d --json -k --keychain --key -h --help" ;;
    add-generic-password) options="-s -a -l -U --allow-empty -h --help" ;;
    find-generic-password) options="-s -a -w --json -k --keychain --key -h --help" ;;
    delete-generic-password) options="-s -a -h --help" ;;
    help | -h | --help) ((COMP_CWORD == 2)) && options=$verbs ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
}
complete -F _quon_keychain quon-keychain
