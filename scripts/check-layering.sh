#!/usr/bin/env bash
# Checks the include layering. Every '#include "..."' of a source file in the tree is mapped to
# the library that owns the included file, as the qiv_library() calls of CMakeLists.txt lay the
# libraries out (their folders, the units of shared folders, and the libraries each one links),
# so new files and folders are covered without a list here. The rules:
#   - a library's code sees its own headers and those of the libraries it links, followed through;
#   - its tests see the same, their TEST_LIBS (a test tool's folder among them), and the
#     testsupport headers whose own includes stay within that;
#   - testsupport headers are layered one by one by what they include; the compiled testsupport
#     sources, linked into the tests of every layer, see the platform base only;
#   - apps, tools, bench and fuzz stand above every library;
#   - a header in a folder that two libraries share names its library in a "// Library: " line;
#   - library code never includes testsupport, tools, apps, bench or fuzz, and every source file
#     in a library folder must belong to a library.
# Prints each offending include and exits with 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# --- The layout, read from CMakeLists.txt -------------------------------------------------------

cmake_text=$(sed 's/#.*//' CMakeLists.txt | tr '\n\t' '  ')
declare -A vars
rest=$cmake_text
while [[ $rest =~ set\(([A-Za-z_0-9]+)[[:space:]]+([^\)]*)\) ]]; do
  vars[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
  rest=${rest#*"${BASH_REMATCH[0]}"}
done

expand() {
  local word out=()
  for word in $1; do
    if [[ $word =~ ^\$\{([A-Za-z_0-9]+)\}$ ]]; then
      out+=(${vars[${BASH_REMATCH[1]}]:-})
    else
      out+=("$word")
    fi
  done
  echo "${out[*]:-}"
}

libs=()
declare -A dirs split exclude only has_only links test_links
rest=$cmake_text
while [[ $rest =~ qiv_library\(([^\)]*)\) ]]; do
  args=($(expand "${BASH_REMATCH[1]}"))
  rest=${rest#*"${BASH_REMATCH[0]}"}
  lib=${args[0]}
  libs+=("$lib")
  key=
  for word in "${args[@]:1}"; do
    case $word in
      DIRS | SPLIT_DIRS | EXCLUDE_UNITS | ONLY_UNITS | LIBS | TEST_LIBS) key=$word ;;
      *)
        case $key in
          DIRS) dirs[$lib]+=" $word" ;;
          SPLIT_DIRS) split[$lib]+=" $word" ;;
          EXCLUDE_UNITS) exclude[$lib]+=" $word" ;;
          ONLY_UNITS) only[$lib]+=" $word" ;;
          LIBS) links[$lib]+=" $word" ;;
          TEST_LIBS) test_links[$lib]+=" $word" ;;
        esac
        ;;
    esac
    [ "$key" = ONLY_UNITS ] && has_only[$lib]=1
  done
done
[ ${#libs[@]} -gt 0 ] || { echo "layering: no qiv_library() in CMakeLists.txt" >&2; exit 2; }

has_word() { [[ " $1 " == *" $2 "* ]]; }

# A library and everything it links, followed through.
reach() {
  local seen=" $1 " todo=($1) next dep
  while [ ${#todo[@]} -gt 0 ]; do
    next=${todo[0]}
    todo=("${todo[@]:1}")
    for dep in ${links[$next]:-}; do
      has_word "${libs[*]}" "$dep" || continue
      has_word "$seen" "$dep" && continue
      seen+="$dep "
      todo+=("$dep")
    done
  done
  echo $seen
}

# --- The check, over every source file at once --------------------------------------------------

{
  for lib in "${libs[@]}"; do
    echo "LIB $lib"
    echo "DIRS $lib ${dirs[$lib]:-}"
    echo "SPLIT $lib ${split[$lib]:-}"
    echo "EXCLUDE $lib ${exclude[$lib]:-}"
    [ -n "${has_only[$lib]:-}" ] && echo "ONLY $lib ${only[$lib]:-}"
    echo "REACH $lib $(reach "$lib")"
    test_reach=
    for dep in ${test_links[$lib]:-}; do
      has_word "${libs[*]}" "$dep" && test_reach+=" $(reach "$dep")"
    done
    echo "TESTREACH $lib $test_reach"
    # A test library of another folder (a test tool) lends its folder to the library's tests.
    for dep in ${test_links[$lib]:-}; do
      for folder in $(grep -lE "add_library\($dep[[:space:]]" tools/*/CMakeLists.txt apps/*/*/CMakeLists.txt 2>/dev/null); do
        echo "TESTFOLDER $lib $(dirname "$folder")"
      done
    done
  done
  find . -path ./build -prune -o -path ./.git -prune -o \( -name '*.h' -o -name '*.cpp' \) -print |
    sed 's|^\./||' | sort | sed 's/^/FILE /'
} | awk -v above="apps tools bench fuzz" '
function words(text, set,    n, i, parts) {
  n = split(text, parts, " ")
  for (i = 1; i <= n; i++)
    set[parts[i]] = 1
}
function dirname(path,    d) {
  d = path
  if (!sub(/\/[^\/]*$/, "", d))
    return "."
  return d
}
function top(path,    t) {
  t = path
  sub(/\/.*/, "", t)
  return t
}
function ownerOf(path,    dir, unit, i, lib) {
  if (path in ownerCache)
    return ownerCache[path]
  dir = dirname(path)
  unit = path
  sub(/.*\//, "", unit)
  sub(/\.[^.]*$/, "", unit)
  sub(/_test$/, "", unit)
  for (i = 1; i <= nLibs; i++) {
    lib = libOrder[i]
    if ((lib SUBSEP dir) in inDirs)
      return ownerCache[path] = lib
    if ((lib SUBSEP dir) in inSplit) {
      if ((lib SUBSEP unit) in excluded)
        continue
      if ((lib in hasOnly) && !((lib SUBSEP unit) in onlyUnit))
        continue
      return ownerCache[path] = lib
    }
  }
  return ownerCache[path] = ""
}
function loadIncludes(path,    n, line, target) {
  if (path in nIncl)
    return
  n = 0
  while ((getline line < path) > 0) {
    if (line ~ /^\/\/ Library: /) {
      target = line
      sub(/^\/\/ Library: /, "", target)
      sub(/[^A-Za-z_0-9].*/, "", target)
      declared[path] = target
    }
    if (line !~ /^[ \t]*#[ \t]*include[ \t]*"/)
      continue
    target = line
    sub(/^[^"]*"/, "", target)
    sub(/".*/, "", target)
    if (target in isFile)
      incl[path, ++n] = target
    else if ((dirname(path) "/" target) in isFile)
      incl[path, ++n] = dirname(path) "/" target
  }
  close(path)
  nIncl[path] = n
}
# The libraries a testsupport header reaches, testsupport followed through, as " a b ".
function supportReach(header,    i, target, lib, result) {
  if (header in supportCache)
    return supportCache[header]
  supportCache[header] = " "
  loadIncludes(header)
  result = " "
  for (i = 1; i <= nIncl[header]; i++) {
    target = incl[header, i]
    if (top(target) == "testsupport")
      result = result supportReach(target) " "
    else if ((lib = ownerOf(target)) != "")
      result = result lib " "
  }
  return supportCache[header] = result
}
function problem(text) {
  print "layering: " text > "/dev/stderr"
  failed = 1
}
function check(file,    t, lib, kind, isTest, allowed, i, target, tt, tlib, n, deps, j) {
  t = top(file)
  if (t in aboveSet || (t == "testsupport" && file ~ /\.h$/))
    return
  delete allowed
  isTest = 0
  if (t == "testsupport") {
    kind = "testsupport source"
    words(reach["qiv_base"], allowed)
  } else {
    lib = ownerOf(file)
    if (lib == "") {
      problem(file " belongs to no library")
      return
    }
    kind = lib
    words(reach[lib], allowed)
    if (file ~ /_test\.cpp$/) {
      isTest = 1
      kind = "test of " lib
      words(testReach[lib], allowed)
    }
  }
  checked++
  loadIncludes(file)
  # A header in a folder that two libraries share says which one it belongs to.
  if (file ~ /\.h$/ && (dirname(file) in splitFolder) && declared[file] != lib)
    problem(file " must say \"// Library: " lib "\" (it says \"" declared[file] "\")")
  for (i = 1; i <= nIncl[file]; i++) {
    target = incl[file, i]
    tt = top(target)
    if (tt == "testsupport") {
      if (!isTest && t != "testsupport") {
        problem(file " includes " target ": library code never includes test fixtures")
        continue
      }
      n = split(supportReach(target), deps, " ")
      for (j = 1; j <= n; j++)
        if (!(deps[j] in allowed))
          problem(file " includes " target ", which reaches " deps[j] ", above the " kind)
    } else if (tt in aboveSet) {
      if (!isTest || !((lib SUBSEP dirname(target)) in testFolder))
        problem(file " includes " target ", which stands above every library")
    } else if ((tlib = ownerOf(target)) != "" && !(tlib in allowed)) {
      problem(file " includes " target " (" tlib "), above the " kind)
    }
  }
}
BEGIN { words(above, aboveSet) }
$1 == "LIB" { libOrder[++nLibs] = $2 }
$1 == "DIRS" || $1 == "SPLIT" || $1 == "EXCLUDE" || $1 == "ONLY" {
  for (i = 3; i <= NF; i++) {
    if ($1 == "DIRS") inDirs[$2, $i] = 1
    if ($1 == "SPLIT") inSplit[$2, $i] = 1
    if ($1 == "EXCLUDE") excluded[$2, $i] = 1
    if ($1 == "ONLY") onlyUnit[$2, $i] = 1
  }
  if ($1 == "ONLY") hasOnly[$2] = 1
  if ($1 == "DIRS" || $1 == "SPLIT") for (i = 3; i <= NF; i++) libFolder[$i] = 1
  if ($1 == "SPLIT") for (i = 3; i <= NF; i++) splitFolder[$i] = 1
}
$1 == "REACH" { $1 = ""; lib = $2; $2 = ""; reach[lib] = $0 }
$1 == "TESTREACH" { $1 = ""; lib = $2; $2 = ""; testReach[lib] = $0 }
$1 == "TESTFOLDER" { testFolder[$2, $3] = 1 }
$1 == "FILE" { files[++nFiles] = $2; isFile[$2] = 1 }
END {
  for (f = 1; f <= nFiles; f++) {
    file = files[f]
    t = top(file)
    if (t == "testsupport" || (t in aboveSet) || (dirname(file) in libFolder) || ownerOf(file) != "")
      check(file)
    else if (t == "base" || t == "libs" || t == "uilibs")
      problem(file " is in a folder of no library")
  }
  if (failed)
    exit 1
  print "layering: " checked " files follow the layers of CMakeLists.txt"
}'
