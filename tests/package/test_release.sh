#!/bin/sh
# The release evidence (docs/release.md): the packages of the builds at hand,
# unsigned and signed with a throw-away certificate, pass scripts/verify-release;
# a changed byte in a package, a changed hash in a bill of materials and a
# file left out of SHA256SUMS are each named. Then the same packages are made
# again by scripts/verify-release --rebuild of a copy of this checkout, in a
# folder of another name, later, under umask 077, with its Windows programs
# built anew into a build folder of its own (the Linux programs are the build
# at hand's, as building them again would not fit the test run's time): every
# file must be the same, byte for byte, the signed release's with its own
# signatures attached. Last, one byte of the application icon in the copy is
# changed: the rebuild must then name the programs and packages that differ.
# Takes the builds there are; ends with 77 (skipped) where a build or a tool
# is missing, or fails then when ZEN_WINE_REQUIRED=1 (scripts/test, which
# builds and installs them all).
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tests/package/prerequisites.sh"
needs_tools osslsigncode openssl msiextract msiinfo msibuild wixl python3 zip cmake git \
  dpkg-query i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zen-release.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAILED: $1"
  [ ! -f "${2:-}" ] || sed 's/^/    /' "$2"
  failures=$((failures + 1))
}
version=$(head -n 1 "$root/VERSION")
verify() { "$root/scripts/verify-release" "$@"; }

# The releases at hand.
"$root/tests/package/throwaway-cert" "$tmp/cert" || { echo "FAILED: the certificate"; exit 1; }
for kind in unsigned signed; do
  if [ $kind = signed ]; then
    set -- --sign "$tmp/cert/code.pfx" --sign-password-file "$tmp/cert/password"
  else
    set --
  fi
  "$root/scripts/package" --no-build --linux-build "$root/build/linux" --out "$tmp/$kind" \
    --help-url https://support.example.com/tramvolo "$@" >"$tmp/$kind.out" 2>&1 ||
    { fail "the $kind packaging" "$tmp/$kind.out"; exit 1; }
done
verify "$tmp/unsigned" >"$tmp/verify.out" 2>&1 || fail "the unsigned release verifies" "$tmp/verify.out"
verify "$tmp/signed" -CAfile "$tmp/cert/ca.pem" >"$tmp/verify.out" 2>&1 ||
  fail "the signed release verifies against its root" "$tmp/verify.out"
verify "$tmp/signed" >"$tmp/verify.out" 2>&1 &&
  fail "the signed release verifies against the system's roots, which lack the throw-away one"

# Each change to a copy of the unsigned release, and what must name it.
while IFS='|' read -r change expected; do
  rm -rf "$tmp/changed"
  cp -r "$tmp/unsigned" "$tmp/changed"
  case $change in
    "a changed byte in a package")
      python3 -c 'import sys
p = sys.argv[1]; b = bytearray(open(p, "rb").read()); b[len(b) // 2] ^= 1; open(p, "wb").write(b)' \
        "$tmp/changed/Tramvolo-$version-x64.msi" ;;
    "a changed hash in a bill of materials")
      python3 -c 'import json, sys
p = sys.argv[1]; b = json.load(open(p))
for c in b["components"]:
    if c["name"].endswith("/zenjrun.exe"):
        c["hashes"][0]["content"] = "0" * 64
json.dump(b, open(p, "w"), indent=2)' "$tmp/changed/Tramvolo-$version-x86.zip.cdx.json" ;;
    "a file left out of SHA256SUMS")
      sed -i "/ zentrak-$version-linux-x86_64.tar.gz\$/d" "$tmp/changed/SHA256SUMS" ;;
  esac
  verify "$tmp/changed" >"$tmp/verify.out" 2>&1 && fail "$change passes"
  grep -qF "FAILED  $expected" "$tmp/verify.out" ||
    fail "$change: no line 'FAILED  $expected'" "$tmp/verify.out"
done <<EOF
a changed byte in a package|Tramvolo-$version-x64.msi: its SHA-256 is not the one its bill of materials names
a changed hash in a bill of materials|Tramvolo-$version-x86.zip: Tramvolo/zenjrun.exe has another SHA-256 than the bill of materials names
a file left out of SHA256SUMS|SHA256SUMS: zentrak-$version-linux-x86_64.tar.gz is not listed
EOF

# The copy: the checkout's files (committed or not, but for what git
# ignores) in a folder of another name, made now, readable by its owner only.
umask 077
copy=$tmp/elsewhere/zentrak-copy
mkdir -p "$copy"
(cd "$root" && git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf - 2>/dev/null) |
  (cd "$copy" && tar -xf -) || { echo "FAILED: the copy"; exit 1; }
again() {  # again RELEASE [OPTION...]: the copy's rebuild of the release
  release=$1
  shift
  "$copy/scripts/verify-release" "$tmp/$release" --rebuild --build-dir "$tmp/another-build" \
    --linux-build "$root/build/linux" "$@" >"$tmp/again.out" 2>&1
}
identical() {  # identical RELEASE: every file of it rebuilt the same
  differ=""
  for path in "$tmp/$1"/*; do
    name=$(basename "$path")
    grep -qxF "ok      rebuild: $name is the rebuilt one, byte for byte" "$tmp/again.out" ||
      differ="$differ $name"
  done
  [ -z "$differ" ] || fail "$1: not rebuilt the same:$differ" "$tmp/again.out"
}
again unsigned || fail "the unsigned release is made again the same (the status)"
identical unsigned
again signed -CAfile "$tmp/cert/ca.pem" ||
  fail "the signed release is made again the same, with its signatures (the status)"
identical signed

# One byte of the application icon: the programs and packages differ.
python3 -c 'import sys
p = sys.argv[1]; b = bytearray(open(p, "rb").read()); b[len(b) // 2] ^= 0x40; open(p, "wb").write(b)' \
  "$copy/resources/icon/app.ico"
again unsigned && fail "the release is made again the same from a changed icon" "$tmp/again.out"
for expected in "x86 Zentrak.exe (its signature removed) differs from the rebuilt one: first difference at offset" \
  "x64 zenjrun.exe (its signature removed) differs from the rebuilt one: first difference at offset" \
  "Tramvolo-$version-x86.msi differs from the rebuilt one: first difference at offset" \
  "Tramvolo-$version-x64.zip differs from the rebuilt one: first difference at offset"; do
  grep -qF "FAILED  rebuild: $expected" "$tmp/again.out" ||
    fail "a changed icon: no line 'FAILED  rebuild: $expected'" "$tmp/again.out"
done
grep -qxF "ok      rebuild: zentrak-$version-linux-x86_64.tar.gz is the rebuilt one, byte for byte" \
  "$tmp/again.out" || fail "a changed icon: the Linux tarball, which has no icon, is the same" \
  "$tmp/again.out"

[ $failures -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "all passed"
