#!/usr/bin/env bash
# Installs the build as a user would (cmake --install into a prefix, and the Debian package
# unpacked with dpkg -x), then runs the installed programs from another folder: --version, and
# the example settings (copied out of the documentation) against the built-in simulated server.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d /tmp/qinstall-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Runs the installed quelmar-cli of PREFIX on a copy of its installed examples, from an unrelated
# working directory, and checks that the run saved its matches beside the settings.
run_example() {
  local prefix=$1 docdir=$2 name=$3
  "$prefix/bin/quelmar-cli" --version >"$scratch/$name-version.txt" 2>&1 || fail "$name: --version failed: $(cat "$scratch/$name-version.txt")"
  grep -Eq '^quelmar-cli [0-9]' "$scratch/$name-version.txt" || fail "$name: --version printed: $(cat "$scratch/$name-version.txt")"
  "$prefix/bin/quelmar-tool" pattern 'c\+\+' 'I like C++' | grep -qx '7 3' || fail "$name: quelmar-tool pattern"
  [ -f "$docdir/examples/quelmar.ini" ] || fail "$name: no examples in $docdir"
  local work="$scratch/$name-settings" elsewhere="$scratch/$name-elsewhere"
  cp -R "$docdir/examples" "$work"
  mkdir -p "$elsewhere"
  local rc=0
  (cd "$elsewhere" && QUELMAR_TRACE_DIR="$scratch" "$prefix/bin/quelmar-cli" -go -once -I"$work/quelmar.ini" \
      </dev/null >"$scratch/$name-run.txt" 2>&1) || rc=$?
  [ $rc = 0 ] || { cat "$scratch/$name-run.txt"; fail "$name: the example run exited with $rc"; }
  grep -q 'Saved [1-9][0-9]* matched articles' "$scratch/$name-run.txt" || { cat "$scratch/$name-run.txt"; fail "$name: the example run saved no match"; }
  [ -s "$work/matched.txt" ] || fail "$name: the store was not written beside the settings ($work)"
  [ -z "$(ls -A "$elsewhere")" ] || fail "$name: the run wrote into its working directory: $(ls -A "$elsewhere")"
  if [ -x "$build/ui/qt/quelmar" ]; then
    "$prefix/bin/quelmar" --version | grep -Eq '^quelmar [0-9]' || fail "$name: quelmar --version"
    [ -f "$prefix/share/applications/quelmar.desktop" ] || fail "$name: no desktop entry"
    [ -f "$prefix/share/icons/hicolor/scalable/apps/quelmar.svg" ] || fail "$name: no icon"
    [ -f "$prefix/share/man/man1/quelmar.1.gz" ] || fail "$name: no quelmar(1)"
  fi
  echo "$name: --version and the example run work from $prefix"
}

# 1. cmake --install into a prefix.
prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/quelmar-cli bin/quelmar-tool share/man/man1/quelmar-cli.1.gz share/man/man1/quelmar-tool.1.gz \
         share/man/man5/quelmar.ini.5.gz share/doc/quelmar/examples/quelmar.ini share/doc/quelmar/copyright \
         lib/systemd/user/quelmar.service; do
  [ -e "$prefix/$f" ] || fail "cmake --install did not install $f"
done
grep -q "^ExecStart=$prefix/bin/quelmar-cli -go " "$prefix/lib/systemd/user/quelmar.service" || fail "the service does not run the installed program"
man -l "$prefix/share/man/man5/quelmar.ini.5.gz" >/dev/null 2>&1 || fail "installed quelmar.ini(5) does not render"
run_example "$prefix" "$prefix/share/doc/quelmar" install

# 2. The Debian package.
(cd "$build" && cpack -G DEB -B "$scratch/pkg" >/dev/null) || fail "cpack -G DEB failed"
deb=$(ls "$scratch"/pkg/quelmar_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "cpack made no .deb"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "the package names no dependencies: $(dpkg-deb -f "$deb" Depends)"
root="$scratch/root"
dpkg -x "$deb" "$root"
for f in usr/bin/quelmar-cli usr/share/man/man5/quelmar.ini.5.gz usr/share/doc/quelmar/changelog.gz \
         usr/lib/systemd/user/quelmar.service; do
  [ -e "$root/$f" ] || fail "the package lacks /$f"
done
run_example "$root/usr" "$root/usr/share/doc/quelmar" deb
if command -v lintian >/dev/null; then
  errors=$(lintian --tag-display-limit 0 "$deb" 2>/dev/null | grep '^E:' || true)
  [ -z "$errors" ] || fail "lintian: $errors"
  echo "deb: lintian reports no error"
fi
echo "install test passed"
