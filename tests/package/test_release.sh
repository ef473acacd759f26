#!/bin/sh
# The release evidence (docs/release.md): the packages of the builds at hand,
# unsigned and signed with a throw-away certificate, pass scripts/verify-release;
# --signer naming another certificate, and a program signed anew by, or also
# by, a second certificate, fail it; a changed byte in a package, a changed
# hash in a bill of materials and a file left out of SHA256SUMS are each
# named. Then the same packages are made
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

# One certificate signs it all. --signer with the throw-away certificate's
# SHA-256 passes, with another's fails; and a program of a zip signed anew
# by a second throw-away certificate, or carrying its signature nested in
# its own (its bill and SHA256SUMS made to follow), fails, though each
# signature verifies against its own root.
"$root/tests/package/throwaway-cert" "$tmp/cert2" || { echo "FAILED: the second certificate"; exit 1; }
cat "$tmp/cert/ca.pem" "$tmp/cert2/ca.pem" >"$tmp/roots.pem"
fingerprint() { openssl x509 -in "$1" -noout -fingerprint -sha256 | cut -d= -f2 | tr -d : | tr A-F a-f; }
ours=$(fingerprint "$tmp/cert/code.pem")
theirs=$(fingerprint "$tmp/cert2/code.pem")
verify "$tmp/signed" -CAfile "$tmp/cert/ca.pem" --signer "$ours" >"$tmp/verify.out" 2>&1 ||
  fail "the signed release verifies with --signer naming its certificate" "$tmp/verify.out"
grep -qF "all signed by the certificate of SHA-256 $ours (--signer)" "$tmp/verify.out" ||
  fail "the ok line names the signer" "$tmp/verify.out"
verify "$tmp/signed" -CAfile "$tmp/cert/ca.pem" --signer "$theirs" >"$tmp/verify.out" 2>&1 &&
  fail "the signed release passes --signer naming another certificate"
grep -qF "FAILED  Tramvolo-$version-x64.msi: signed by the certificate of SHA-256 $ours, not the one --signer names" \
  "$tmp/verify.out" || fail "--signer naming another certificate: the package named" "$tmp/verify.out"
mixed() {  # mixed resign|nest: the x64 zip's launcher signed anew by, or also by, the second
  rm -rf "$tmp/mixed" "$tmp/program"
  cp -r "$tmp/signed" "$tmp/mixed"
  mkdir "$tmp/program"
  python3 - "$tmp/mixed" "Tramvolo-$version-x64.zip" "Tramvolo/zenjrun.exe" "$tmp/cert2" "$1" \
    "$tmp/program" <<'PY'
import hashlib, json, os, subprocess, sys, zipfile
folder, package, member, cert, how, work = sys.argv[1:]
path = os.path.join(folder, package)
with zipfile.ZipFile(path) as z:
    members = [(i, z.read(i)) for i in z.infolist()]
source = os.path.join(work, "signed.exe")
with open(source, "wb") as f:
    f.write(dict((i.filename, d) for i, d in members)[member])
if how == "resign":
    subprocess.run(["osslsigncode", "remove-signature", "-in", source, "-out",
                    os.path.join(work, "unsigned.exe")], check=True, capture_output=True)
    source = os.path.join(work, "unsigned.exe")
subprocess.run(["osslsigncode", "sign", "-pkcs12", os.path.join(cert, "code.pfx"), "-readpass",
                os.path.join(cert, "password"), "-h", "sha256"]
               + (["-nest"] if how == "nest" else [])
               + ["-in", source, "-out", os.path.join(work, "again.exe")],
               check=True, capture_output=True)
data = open(os.path.join(work, "again.exe"), "rb").read()
with zipfile.ZipFile(path, "w") as z:
    for info, old in members:
        z.writestr(info, data if info.filename == member else old)
sha = lambda b: hashlib.sha256(b).hexdigest()
bill = json.load(open(path + ".cdx.json"))
bill["metadata"]["component"]["hashes"] = [{"alg": "SHA-256", "content": sha(open(path, "rb").read())}]
for c in bill["components"]:
    if c.get("name") == member:
        c["hashes"] = [{"alg": "SHA-256", "content": sha(data)}]
json.dump(bill, open(path + ".cdx.json", "w"), indent=2)
with open(os.path.join(folder, "SHA256SUMS"), "w") as f:
    for name in sorted(os.listdir(folder)):
        if name != "SHA256SUMS":
            f.write(f"{sha(open(os.path.join(folder, name), 'rb').read())}  {name}\n")
PY
}
both=$(printf '%s\n' "$ours" "$theirs" | sort | paste -sd, - | sed 's/,/, /')
while IFS='|' read -r how expected; do
  mixed "$how" || { fail "$how by a second certificate: the fixture"; continue; }
  verify "$tmp/mixed" -CAfile "$tmp/roots.pem" >"$tmp/verify.out" 2>&1 &&
    fail "a program $how by a second certificate passes"
  grep -qF "FAILED  Tramvolo-$version-x64.zip: Tramvolo/zenjrun.exe: $expected" "$tmp/verify.out" ||
    fail "a program $how by a second certificate: no line naming it" "$tmp/verify.out"
  grep -q "^FAILED  SHA256SUMS\|^FAILED  .*bill of materials\|does not verify" "$tmp/verify.out" &&
    fail "a program $how by a second certificate: the fixture is not sound otherwise" "$tmp/verify.out"
done <<EOF
resign|signed by the certificate of SHA-256 $theirs, the others by $ours
nest|signed by 2 certificates (SHA-256 $both), not by one
EOF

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
