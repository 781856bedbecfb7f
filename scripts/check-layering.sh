#!/usr/bin/env bash
# Checks the include layering. Every '#include "..."' of a source file in the tree is mapped to
# the library that owns the folder of the included file, as the qiv_library() calls of
# CMakeLists.txt lay the libraries out (each folder belongs to one library; the libraries each one
# links), so new files and folders are covered without a list here. The rules:
#   - a library's code sees its own headers and those of the libraries it links, followed through;
#   - its tests see the same, their TEST_LIBS (a test tool's folder among them), and the
#     testsupport headers whose own includes stay within that;
#   - testsupport headers are layered one by one by what they include; the compiled testsupport
#     sources, linked into the tests of every layer, see the platform base only;
#   - apps, tools, bench and fuzz stand above every library;
#   - library code never includes testsupport, tools, apps, bench or fuzz, and every source file
#     under base, libs and uilibs lies in a folder of a library.
# Prints each offending include and exits with 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# --- The layout, read from CMakeLists.txt -------------------------------------------------------

cmake_text=$(sed 's/#.*//' CMakeLists.txt | tr '\n\t' '  ')
libs=()
declare -A dirs links test_links owner
rest=$cmake_text
while [[ $rest =~ qiv_library\(([^\)]*)\) ]]; do
  args=(${BASH_REMATCH[1]})
  rest=${rest#*"${BASH_REMATCH[0]}"}
  lib=${args[0]}
  libs+=("$lib")
  key=
  for word in "${args[@]:1}"; do
    case $word in
      DIRS | LIBS | TEST_LIBS) key=$word ;;
      # Variables name outside libraries (system and third-party ones).
      '$'*) ;;
      *)
        case $key in
          DIRS)
            if [ -n "${owner[$word]:-}" ]; then
              echo "layering: $word is a folder of both ${owner[$word]} and $lib" >&2
              exit 2
            fi
            owner[$word]=$lib
            dirs[$lib]+=" $word"
            ;;
          LIBS) links[$lib]+=" $word" ;;
          TEST_LIBS) test_links[$lib]+=" $word" ;;
          *)
            echo "layering: qiv_library($lib) has an unknown argument $word" >&2
            exit 2
            ;;
        esac
        ;;
    esac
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
    echo "DIRS $lib ${dirs[$lib]:-}"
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
# The library whose folder holds path; "" for none.
function ownerOf(path,    dir) {
  dir = dirname(path)
  return (dir in folderOwner) ? folderOwner[dir] : ""
}
function loadIncludes(path,    n, line, target) {
  if (path in nIncl)
    return
  n = 0
  while ((getline line < path) > 0) {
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
$1 == "DIRS" { for (i = 3; i <= NF; i++) folderOwner[$i] = $2 }
$1 == "REACH" { $1 = ""; lib = $2; $2 = ""; reach[lib] = $0 }
$1 == "TESTREACH" { $1 = ""; lib = $2; $2 = ""; testReach[lib] = $0 }
$1 == "TESTFOLDER" { testFolder[$2, $3] = 1 }
$1 == "FILE" { files[++nFiles] = $2; isFile[$2] = 1 }
END {
  for (f = 1; f <= nFiles; f++) {
    file = files[f]
    t = top(file)
    if (t == "testsupport" || (t in aboveSet) || ownerOf(file) != "")
      check(file)
    else if (t == "base" || t == "libs" || t == "uilibs")
      problem(file " is in a folder of no library")
  }
  if (failed)
    exit 1
  print "layering: " checked " files follow the layers of CMakeLists.txt"
}'
