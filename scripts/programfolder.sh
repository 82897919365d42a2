#!/usr/bin/env bash
# What a program folder holds and whose it is: the one place that the install (make install,
# cmake --install), the build's own program folder (bin/ of a build), make clean
# (scripts/clean.sh) and scripts/run.sh ask.
#
# A program folder holds the manager with the programs beside it, and the user's projects,
# backups, settings and logs. What the install or a build made there is listed with each file's
# SHA-256 in "Installed.sha256" (the format of sha256sum, so `sha256sum -c Installed.sha256`
# checks it): the programs, the demo project's files and the settings file as they were made.
# Everything else is the user's: a file that is not listed, or is listed but changed since (a
# settings file with an account, ports or a window size, an edited demo), logs, attached files,
# other projects, backups. The programs themselves are the install's whatever they hold, and in
# a build's bin/ so is every program the build put there (an executable ELF file at the top).
#
#   programfolder.sh install --prefix DIR --fixtures DIR [--build-tree DIR]... PROGRAM...
#       Lays out the program folder DIR: copies the programs in (each replaced by a rename, so a
#       running one keeps its file), makes the demo project in Project/Demo where that folder
#       holds no project, writes the demo's mail account into settings that hold none, and lists
#       what it made. A DIR that lies in one of the build trees (links resolved) is refused. A
#       folder it makes is its owner's alone (mode 0700); an existing one keeps its mode, with a
#       warning when others may read or enter it.
#   programfolder.sh demo FOLDER --fixtures DIR --maker PROGRAM
#       The build's own program folder: makes the demo project and settings as above, and makes
#       the demo afresh where it is still as the build made it; a demo that was changed is kept,
#       with a warning.
#   programfolder.sh record FOLDER PATH...
#       Lists the files (paths inside FOLDER) with their present hashes as made.
#   programfolder.sh users FOLDER [--build]
#       Prints what in FOLDER is the user's, a line each: the path, a tab, and why (a path that
#       holds a newline or another control character is shown quoted as $'...').
#   programfolder.sh users-under ROOT
#       The same for every program folder under ROOT (a build tree), each as a build's, as
#       records each ended by a NUL byte: the path as it is, a tab, and why.
#   programfolder.sh setting FILE KEY
#       Prints the value of KEY in the [General] group of a settings file; status 1 when the
#       file has no such key.
#   programfolder.sh running
#       Prints the process id and program of the manager that runs for this user (the owner of
#       its single-instance lock); status 1 when none runs.
#
# A path may hold spaces, newlines or any byte but NUL: found paths go from find to the reader
# NUL-separated, never a line each.
set -euo pipefail

MANIFEST=Installed.sha256
PROGRAMS=(ZidoManager Zodi6_0.exe zidorelay make_demo_project zido-archive)
SETTINGS=Zodi6_0.ini
DEMO=Project/Demo
DEMO_FILES=(Project/Demo/Zodi6_0.kdb Project/Demo/Zodi6_0.rst Project/Demo/Zodi6_0.ini)

fail() {
  echo "$*" >&2
  exit 1
}

# Reads FOLDER's list into the array "made" (path -> hash).
load_manifest() {
  made=()
  local list=$1/$MANIFEST line
  [ -f "$list" ] || return 0
  while IFS= read -r line || [ -n "$line" ]; do
    # "HASH  PATH" (sha256sum's text mode) or "HASH *PATH" (binary mode).
    [[ $line =~ ^([0-9a-f]{64})[\ ][\ *](.+)$ ]] || continue
    made[${BASH_REMATCH[2]}]=${BASH_REMATCH[1]}
  done <"$list"
}

hash_of() {
  local sum
  # Read from standard input: sha256sum escapes a file name that holds a newline or a
  # backslash, and marks the line with a leading backslash.
  sum=$(sha256sum <"$1") || return 1
  echo "${sum%% *}"
}

# True when the file PATH of FOLDER is listed and still as it was made.
untouched() {
  local folder=$1 path=$2
  local -A made
  load_manifest "$folder"
  [ -n "${made[$path]:-}" ] && [ -f "$folder/$path" ] && [ ! -L "$folder/$path" ] &&
    [ "$(hash_of "$folder/$path")" = "${made[$path]}" ]
}

record() {
  local folder=$1 path
  shift
  local -A made
  load_manifest "$folder"
  for path in "$@"; do
    if [ -f "$folder/$path" ] && [ ! -L "$folder/$path" ]; then
      made[$path]=$(hash_of "$folder/$path")
    else
      unset "made[$path]"
    fi
  done
  local list=$folder/$MANIFEST
  local next
  next=$(mktemp "$folder/.$MANIFEST.XXXXXX")
  for path in "${!made[@]}"; do
    printf '%s  %s\n' "${made[$path]}" "$path"
  done | LC_ALL=C sort -k 2 >"$next"
  chmod 0644 "$next"
  mv -f -- "$next" "$list"
}

is_program() {
  local name=$1 program
  for program in "${PROGRAMS[@]}"; do
    [ "$name" = "$program" ] && return 0
  done
  return 1
}

# A program a build put in its bin/: an executable file the compiler wrote (an ELF file).
is_built_program() {
  [ -f "$1" ] && [ -x "$1" ] && [ "$(head -c 4 -- "$1" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 7f454c46 ]
}

# One entry of the user's: "PATH<tab>WHY" and a NUL byte (records), else a line with a path
# that holds a control character quoted.
tell() {
  local path=$1 why=$2
  if [ "$records" = 1 ]; then
    printf '%s\t%s\0' "$path" "$why"
  elif [[ $path == *[[:cntrl:]]* ]]; then
    printf '%s\t%s\n' "${path@Q}" "$why"
  else
    printf '%s\t%s\n' "$path" "$why"
  fi
}

# Prints the user's entries below REL ("" or "dir/") of the folder; uses folder, build, made,
# records.
scan() {
  local rel=$1 entry name key inner
  local -a entries
  shopt -s nullglob dotglob
  entries=("$folder/$rel"*)
  shopt -u nullglob dotglob
  for entry in "${entries[@]}"; do
    name=${entry#"$folder/"}
    if [ -L "$entry" ]; then
      tell "$entry" "a link, not made by the $maker"
    elif [ -d "$entry" ]; then
      if [ ! -r "$entry" ] || [ ! -x "$entry" ]; then
        tell "$entry/" "a folder that cannot be read"
        continue
      fi
      inner=0
      for key in "${!made[@]}"; do
        if [[ $key == "$name/"* ]]; then
          inner=1
          break
        fi
      done
      if [ "$inner" = 1 ]; then
        scan "$name/"
      elif [ -n "$(find "$entry" ! -type d -print -quit 2>/dev/null)" ] ||
           [ -n "$(find "$entry" -type d ! -readable -print -quit 2>/dev/null)" ]; then
        tell "$entry/" "not made by the $maker"
      fi
    else
      if [ -z "$rel" ]; then
        [ "$name" = "$MANIFEST" ] && continue
        is_program "$name" && continue
        [ "$build" = 1 ] && [ -z "${made[$name]:-}" ] && is_built_program "$entry" && continue
      fi
      if [ -z "${made[$name]:-}" ]; then
        tell "$entry" "not made by the $maker"
      elif [ ! -f "$entry" ] || [ ! -r "$entry" ]; then
        tell "$entry" "cannot be read"
      elif [ "$(hash_of "$entry")" != "${made[$name]}" ]; then
        tell "$entry" "changed since it was made"
      fi
    fi
  done
  return 0
}

users() {
  local folder=${1%/} build=0 maker=install records=${records:-0}
  if [ "${2:-}" = --build ]; then
    build=1
    maker=build
  fi
  [ -d "$folder" ] || return 0
  # A folder laid out before the list was kept (or by hand) has nothing the install's.
  [ -f "$folder/$MANIFEST" ] || maker="$maker: the folder has no $MANIFEST"
  local -A made
  load_manifest "$folder"
  scan ""
  return 0
}

# Program folders under ROOT: folders that hold a list of what was made, a settings file, a
# Project or Backup folder, or the manager; one inside another counts as part of it.
users_under() {
  local root=${1%/} folder kept seen records=1
  local -a folders=()
  [ -d "$root" ] || return 0
  while IFS= read -r -d '' folder; do
    seen=0
    for kept in "${folders[@]}"; do
      if [[ $folder == "$kept/"* ]]; then
        seen=1
        break
      fi
    done
    [ "$seen" = 1 ] || folders+=("$folder")
  done < <(find "$root" \( -name "$MANIFEST" -o -name "$SETTINGS" -o -name Project -o \
                           -name Backup -o -name ZidoManager \) -printf '%h\0' | LC_ALL=C sort -zu)
  for folder in "${folders[@]}"; do
    users "$folder" --build
  done
  return 0
}

setting() {
  local file=$1 key=$2
  [ -f "$file" ] || return 1
  awk -v key="$key" '
    { sub(/\r$/, "") }
    /^[ \t]*\[/ { group = $0; gsub(/[ \t]/, "", group); next }
    group == "" || group == "[General]" {
      line = $0
      sub(/^[ \t]+/, "", line)
      at = index(line, "=")
      if (at == 0) next
      name = substr(line, 1, at - 1)
      sub(/[ \t]+$/, "", name)
      if (name != key) next
      value = substr(line, at + 1)
      sub(/^[ \t]+/, "", value)
      sub(/[ \t]+$/, "", value)
      found = 1
    }
    END { if (!found) exit 1; print value }' "$file"
}

# The manager holds a lock file in the temporary folder (TMPDIR, else /tmp), named after its
# single-instance key and the user id, that starts with its process id and program name.
running() {
  local tmp=${TMPDIR:-/tmp}
  local lock=${tmp%/}/ZeroRevudaz6_0-$(id -u).lock pid= name= exe
  [ -f "$lock" ] && [ -r "$lock" ] || return 1
  { IFS= read -r pid && IFS= read -r name; } <"$lock" || true
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  [ -d "/proc/$pid" ] || return 1
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || exe=
  exe=${exe% (deleted)}
  # A process id taken again by another program: the lock is a crashed manager's.
  if [ -n "$exe" ] && [ -n "$name" ] && [ "${exe##*/}" != "$name" ]; then
    return 1
  fi
  echo "$pid ${exe:-$name}"
}

# Writes the demo's mail account into the settings file of FOLDER where it holds none; lists
# the file when it made it or when it was still as made.
settings_file() {
  local folder=$1 maker=$2 fixtures=$3 existed=0 was_made=0
  [ -e "$folder/$SETTINGS" ] && existed=1
  untouched "$folder" "$SETTINGS" && was_made=1
  ASAN_OPTIONS=detect_leaks=0 "$maker" --fixtures "$fixtures" --settings "$folder/$SETTINGS" ||
    fail "install: the settings file $folder/$SETTINGS was not written"
  if [ "$existed" = 0 ]; then
    # It holds the mail account's password until the manager first protects it.
    chmod 0600 "$folder/$SETTINGS"
    record "$folder" "$SETTINGS"
  elif [ "$was_made" = 1 ]; then
    record "$folder" "$SETTINGS"
  fi
}

# Makes the demo project in FOLDER/Project/Demo where that holds no project.
make_demo() {
  local folder=$1 maker=$2 fixtures=$3 replace=${4:-}
  local said status=0
  said=$(ASAN_OPTIONS=detect_leaks=0 "$maker" --fixtures "$fixtures" --out "$folder/$DEMO" \
         $replace 2>&1) || status=$?
  case $status in
    0)
      echo "-- Made: $folder/$DEMO"
      record "$folder" "${DEMO_FILES[@]}"
      ;;
    3)
      if [[ $said == *"served by a running manager"* ]]; then
        echo "-- Kept: $folder/$DEMO (a running manager serves it)"
      else
        echo "-- Kept: $folder/$DEMO (it holds a project)"
      fi
      ;;
    *) fail "install: the demo project was not made: $said" ;;
  esac
}

# Sets the variable named $1 to the path $2 with its links resolved (a path that ends in a
# newline keeps it: no command substitution).
real_path() {
  IFS= read -r -d '' "$1" < <(realpath -z -m -- "$2") || true
}

install_folder() {
  local prefix= fixtures= tree real place mode
  local -a trees=() programs=()
  while [ $# -gt 0 ]; do
    case $1 in
      --prefix) prefix=$2; shift 2 ;;
      --fixtures) fixtures=$2; shift 2 ;;
      --build-tree) trees+=("$2"); shift 2 ;;
      -*) fail "install: unknown option $1" ;;
      *) programs+=("$1"); shift ;;
    esac
  done
  [ -n "$prefix" ] || fail "install: no program folder given (--prefix DIR)"
  [ -n "$fixtures" ] || fail "install: no demo fixtures given (--fixtures DIR)"
  # The folder as the system finds it: a link into a build tree, or a path through a link to
  # the source tree, is where make clean deletes.
  real_path real "$prefix"
  for tree in "${trees[@]}"; do
    real_path place "$tree"
    if [ "$real" = "$place" ] || [[ $real == "$place/"* ]]; then
      fail "install: the program folder $prefix ($real) lies in $place, which make clean" \
           "deletes: choose another PREFIX"
    fi
  done
  if [ -e "$real" ] && [ ! -d "$real" ]; then
    fail "install: the program folder $prefix ($real) is not a folder"
  fi
  if [ ! -d "$real" ]; then
    mkdir -p -- "${real%/*}/"
    # The projects hold their users' passwords as stored text: a folder the install makes is
    # its owner's alone.
    mkdir -m 0700 -- "$real" || fail "install: cannot make the program folder $real"
    echo "-- Made: $real (readable by its owner only)"
  else
    mode=$(stat -c '%a' -- "$real")
    if (( (8#$mode & 8#077) != 0 )); then
      echo "install: warning: others may read or enter the program folder $real" \
           "($(stat -c '%A' -- "$real"), left as it is); the projects there hold their users'" \
           "passwords: chmod go= $real makes it yours alone" >&2
    fi
  fi
  local program name next
  for program in "${programs[@]}"; do
    name=${program##*/}
    is_program "$name" || fail "install: $name is not a program of the program folder"
    [ -f "$program" ] || fail "install: $program is not built"
    echo "-- Installing: $real/$name"
    next=$(mktemp "$real/.$name.XXXXXX")
    cp -- "$program" "$next" && chmod 0755 "$next" && mv -f -- "$next" "$real/$name" || {
      rm -f -- "$next"
      fail "install: cannot copy $program into $real"
    }
  done
  record "$real" "${programs[@]##*/}"
  [ -d "$real/Project" ] || mkdir -m 0700 -- "$real/Project"
  make_demo "$real" "$real/make_demo_project" "$fixtures"
  settings_file "$real" "$real/make_demo_project" "$fixtures"
}

# The build's program folder: the demo is made afresh (the fixtures or the maker changed) only
# while it is still as the build made it.
build_demo() {
  local folder=${1%/} fixtures= maker= path changed=()
  shift
  while [ $# -gt 0 ]; do
    case $1 in
      --fixtures) fixtures=$2; shift 2 ;;
      --maker) maker=$2; shift 2 ;;
      *) fail "demo: unknown argument $1" ;;
    esac
  done
  [ -n "$fixtures" ] && [ -n "$maker" ] || fail "demo: give --fixtures DIR and --maker PROGRAM"
  mkdir -p -- "$folder/Project"
  if [ -d "$folder/$DEMO" ]; then
    local -A made
    load_manifest "$folder"
    while IFS= read -r -d '' path; do
      path=${path#"$folder/"}
      if [ -z "${made[$path]:-}" ] || [ -L "$folder/$path" ] || [ ! -f "$folder/$path" ] ||
         [ "$(hash_of "$folder/$path")" != "${made[$path]}" ]; then
        changed+=("$folder/$path")
      fi
    done < <(find "$folder/$DEMO" ! -type d -print0)
  fi
  if [ "${#changed[@]}" -gt 0 ]; then
    echo "demo: warning: $folder/$DEMO is kept as it is, it was changed since the build made it" \
         "(${changed[*]}); the tests that copy it see the changes: move it away to have it" \
         "made afresh" >&2
  else
    make_demo "$folder" "$maker" "$fixtures" --replace
  fi
  settings_file "$folder" "$maker" "$fixtures"
}

command=${1:-}
[ $# -gt 0 ] && shift
case $command in
  install) install_folder "$@" ;;
  demo) build_demo "$@" ;;
  record) [ $# -ge 1 ] || fail "record: give the folder"; record "$@" ;;
  users) [ $# -ge 1 ] || fail "users: give the folder"; users "$@" ;;
  users-under) [ $# -ge 1 ] || fail "users-under: give the folder"; users_under "$1" ;;
  setting) [ $# -eq 2 ] || fail "setting: give the file and the key"; setting "$1" "$2" ;;
  running) running ;;
  --help|-h|help) sed -n '2,42p' "$0" | sed 's/^# \{0,1\}//' ;;
  *) fail "programfolder: unknown command ${command:-(none)}; --help lists them" ;;
esac
