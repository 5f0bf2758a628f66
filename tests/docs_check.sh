#!/bin/bash
# Checks the documentation against the tree and against the manual pages: every relative link
# of the README and the pages it links (and every #anchor, as GitHub makes them from headings)
# leads to something that is there, and the README says what the manual pages say of
# `quon-keychain -w` and of the helper's settings file. Usage: docs_check.sh SOURCE-ROOT
set -u
root=${1:?usage: docs_check.sh SOURCE-ROOT}
cd "$root" || exit 1
status=0
fail() {
  printf '%s\n' "$*" >&2
  status=1
}

# The anchors of a Markdown file's headings, one a line: lower case, punctuation dropped,
# spaces made hyphens.
anchors() {
  awk '/^```/ { code = !code } !code && /^#+ / {
         sub(/^#+ +/, ""); s = tolower($0); gsub(/[^a-z0-9 _-]/, "", s); gsub(/ /, "-", s)
         print s }' "$1"
}

# The link targets of a Markdown file outside fenced code, one a line.
links() {
  awk '/^```/ { code = !code; next } !code {
         line = $0
         while (match(line, /\]\([^) ]+\)/)) {
           print substr(line, RSTART + 2, RLENGTH - 3); line = substr(line, RSTART + RLENGTH)
         } }' "$1"
}

pages=(README.md docs/*.md bench/README.md HACKING.md)
for page in "${pages[@]}"; do
  [ -f "$page" ] || { fail "$page is missing"; continue; }
  dir=$(dirname "$page")
  while IFS= read -r target; do
    case "$target" in http://* | https://* | mailto:*) continue ;; esac
    file=${target%%#*}
    anchor=
    [ "$file" != "$target" ] && anchor=${target#*#}
    if [ -z "$file" ]; then
      path=$page
    else
      path=$(realpath -m --relative-to=. "$dir/$file")
      case "$path" in ../*) fail "$page: $target leads out of the tree"; continue ;; esac
      [ -e "$path" ] || { fail "$page: $target: no $path in the tree"; continue; }
    fi
    if [ -n "$anchor" ]; then
      case "$path" in
        *.md) anchors "$path" | grep -qxF -- "$anchor" || fail "$page: $target: no heading $anchor in $path" ;;
        *) fail "$page: $target: an anchor into a file that is not Markdown" ;;
      esac
    fi
  done < <(links "$page")
done

# Text with its line breaks and runs of blanks made single spaces, so that a sentence is
# found however it is wrapped; roff requests are dropped from manual pages.
flat() { tr '\n' ' ' <"$1" | tr -s ' '; }
flatMan() { sed -e 's/^\.[A-Za-z][A-Za-z]* *//' -e 's/ N[sS] //g' "$1" | tr '\n' ' ' | tr -s ' '; }

readme=$(flat README.md)
tools=$(flat docs/tools.md)

# -w: what follows the secret, and how a terminal gets it.
keychainMan=$(flatMan man/quon-keychain.8)
after=$(printf '%s' "$keychainMan" | sed -n 's/.*only its data is written, \(followed by [^:]*\):.*/\1/p')
if [ -z "$after" ]; then
  fail "man/quon-keychain.8: no sentence 'only its data is written, followed by ...' under -w"
else
  for text in "README.md:$readme" "docs/tools.md:$tools"; do
    name=${text%%:*}
    body=${text#*:}
    sentence=$(printf '%s' "$body" | grep -o -- '-w` writes[^.]*' | head -n 1)
    [ -n "$sentence" ] || { fail "$name: says nothing of -w"; continue; }
    case "$sentence" in *"$after"*) ;; *) fail "$name: -w is '$sentence', the man page says '$after'" ;; esac
    for word in 0x20 backslash; do
      case "$sentence" in *"$word"*) ;; *) fail "$name: -w says nothing of $word, as the man page does" ;; esac
    done
    case "$sentence" in *raw*) fail "$name: -w is called raw" ;; esac
  done
fi

# The settings file: its path, its size bound, its one key with its values and default.
helperMan=$(flatMan man/quon-helper.8)
settings=$(grep -o '/etc/quon/[A-Za-z.]*conf' man/quon-helper.8 | sort -u)
[ "$(printf '%s\n' "$settings" | wc -l)" = 1 ] || fail "man/quon-helper.8: not one settings file: $settings"
for page in README.md man/quon-doctor.8; do
  grep -qF -- "$settings" "$page" || fail "$page: does not name the settings file $settings"
done
others=$(grep -ho '/etc/quon/[A-Za-z.]*' README.md docs/*.md man/*.8 | sort -u | grep -vxF -- "$settings")
[ -z "$others" ] || fail "a settings file other than $settings is named: $others"
bound=$(printf '%s' "$helperMan" | grep -o 'at most [0-9]* KiB, in a folder' | head -n 1)
bound=${bound%, in a folder}
case "$readme" in *"$bound"*) ;; *) fail "README.md: the settings file's bound is not '$bound'" ;; esac
keyLine=$(grep -m 1 '^\.It Cm [a-z]* Li = Cm ' man/quon-helper.8)
[ -n "$keyLine" ] || fail "man/quon-helper.8: no key = value list"
key=$(printf '%s' "$keyLine" | awk '{ print $3 }')
values=$(printf '%s' "$keyLine" | sed 's/.* Li = Cm //; s/ *| */ /g')
default=$(awk '/^\(the default\)/ { print prev } { prev = $2 }' man/quon-helper.8 | head -n 1)
if [ -z "$key" ] || [ -z "$values" ] || [ -z "$default" ]; then
  fail "man/quon-helper.8: key '$key', values '$values', default '$default'"
fi
example=$(grep -m 1 -E "^ +$key = " README.md)
[ -n "$example" ] || fail "README.md: no example line '$key = VALUE' of the settings file"
set=$(printf '%s' "$example" | sed -E "s/^ +$key = ([a-z]+).*/\1/")
case " $values " in *" $set "*) ;; *) fail "README.md: '$key = $set' is not one of: $values" ;; esac
for value in $values; do
  printf '%s' "$example" | grep -qw -- "$value" || fail "README.md: the line '$example' leaves out $value"
done
printf '%s' "$example" | grep -qF -- "$default (the default)" ||
  fail "README.md: the default of $key is not $default, as in the man page"
# Every other "key = value" the docs and the doctor's page show is one the helper reads.
while IFS= read -r used; do
  v=${used##* }
  case " $values " in *" $v "*) ;; *) fail "'$used' is shown, but $key takes only: $values" ;; esac
done < <(grep -ho -E "\\b$key = [a-z]+" README.md docs/*.md man/quon-doctor.8 | sort -u)

[ "$status" = 0 ] && echo "the links resolve, and the README agrees with the manual pages"
exit "$status"
