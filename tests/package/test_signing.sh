#!/bin/sh
# scripts/package --sign with a throw-away root and code-signing certificate
# made here (tests/package/throwaway-cert): every package, every program in
# each package and each zip verifies against that root; a changed byte breaks
# the verification; the password is on no command line and in no output; a
# failed signing fails the packaging and leaves no package. Without --sign the
# packages are unsigned and say so. The icon is the programs' first icon group
# and the packages' Icon table, shortcut and Add/Remove Programs icon; the
# splash image lies beside the configuration in each package and zip.
# Takes the builds there are (scripts/package --no-build); ends with 77
# (skipped) where a build or a tool is missing, or fails then when
# ZEN_WINE_REQUIRED=1 (scripts/test, which builds and installs them all).
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tests/package/prerequisites.sh"
needs_tools osslsigncode openssl msiextract msiinfo msibuild wixl unzip python3 zip

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zen-signing.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
check() {  # check WHAT COMMAND...: the command must succeed
  what=$1
  shift
  if ! "$@" >"$tmp/check.out" 2>&1; then
    echo "FAILED: $what"
    sed 's/^/    /' "$tmp/check.out"
    failures=$((failures + 1))
  fi
}
refuse() {  # refuse WHAT COMMAND...: the command must fail
  what=$1
  shift
  if "$@" >"$tmp/check.out" 2>&1; then
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}
verifies() { osslsigncode verify -CAfile "$tmp/cert/ca.pem" -in "$1"; }
no_password_in() { ! grep -qF "$(cat "$tmp/cert/password")" "$@"; }
splash=$root/resources/icon/splash.bmp
splash_beside_config() {  # splash_beside_config DIR: the one Zentraker.cfg below DIR
  config=$(find "$1" -name Zentraker.cfg)
  [ -n "$config" ] && cmp "$(dirname "$config")/splash.bmp" "$splash"
}
bill_names_splash() {  # bill_names_splash BILL
  python3 - "$1" "$(sha256sum <"$splash" | cut -d' ' -f1)" <<'PY'
import json, sys
bill = json.load(open(sys.argv[1]))
found = [c for c in bill["components"] if c.get("name", "").endswith("/splash.bmp")]
sys.exit(not (len(found) == 1 and found[0]["hashes"][0]["content"] == sys.argv[2]))
PY
}

"$root/tests/package/throwaway-cert" "$tmp/cert" || { echo "FAILED: the certificate"; exit 1; }
password=$(cat "$tmp/cert/password")

# osslsigncode as the packaging finds it on PATH, recording its command lines
# (what every user of the machine could list).
mkdir "$tmp/fake"
cat >"$tmp/fake/osslsigncode" <<FAKE
#!/bin/sh
printf '%s\n' "\$*" >>"$tmp/argv"
exec $(command -v osslsigncode) "\$@"
FAKE
chmod +x "$tmp/fake/osslsigncode"

# Signed, with the Add/Remove Programs links.
PATH=$tmp/fake:$PATH "$root/scripts/package" --no-build --linux-build "$root/build/linux" --out "$tmp/signed" \
  --sign "$tmp/cert/code.pfx" --sign-password-file "$tmp/cert/password" \
  --help-url 'https://support.example.com/tramvolo?lang=de&os=win' \
  --about-url https://example.com/tramvolo >"$tmp/signed.out" 2>&1
status=$?
check "the signed packaging ends with 0 (it ended with $status)" test $status -eq 0
[ $status -eq 0 ] || sed 's/^/    /' "$tmp/signed.out"
check "the password is in no output of the packaging" no_password_in "$tmp/signed.out"
check "the password is on no command line of osslsigncode" no_password_in "$tmp/argv"
check "osslsigncode read the password from the file" grep -q -- "-readpass $tmp/cert/password" "$tmp/argv"
check "SHA-256 signatures" grep -q -- "-h sha256" "$tmp/argv"
refuse "an unsigned line when signed" grep -q "unsigned" "$tmp/signed.out"

version=$(head -n 1 "$root/VERSION")
for arch in x86 x64; do
  msi=$tmp/signed/Tramvolo-$version-$arch.msi
  zip=$tmp/signed/Tramvolo-$version-$arch.zip
  check "$arch: the package verifies" verifies "$msi"
  mkdir -p "$tmp/msi-$arch" "$tmp/zip-$arch"
  (cd "$tmp/msi-$arch" && msiextract "$msi" >/dev/null)
  (cd "$tmp/zip-$arch" && unzip -q "$zip")
  for from in msi zip; do
    # (The package's folders have blanks in their names: Program Files.)
    find "$tmp/$from-$arch" -name '*.exe' | sort >"$tmp/programs"
    check "$arch $from: the starter and the launcher (found $(wc -l <"$tmp/programs"))" \
      test "$(wc -l <"$tmp/programs")" -ge 2
    while IFS= read -r program; do
      check "$arch $from: $(basename "$program") verifies" verifies "$program"
      check "$arch $from: $(basename "$program")'s first icon group is the application icon" \
        python3 "$root/tests/package/check_icons.py" "$root/resources/icon/app.ico" "$program"
    done <"$tmp/programs"
    # The splash image that the shipped configuration names, beside the
    # programs, as committed.
    check "$arch $from: splash.bmp beside the configuration, as committed" \
      splash_beside_config "$tmp/$from-$arch"
  done
  for package in "$msi" "$zip"; do
    check "$arch: $(basename "$package")'s bill of materials names splash.bmp with its SHA-256" \
      bill_names_splash "$package.cdx.json"
  done
  check "$arch: the Icon table holds the application icon" \
    sh -c "msiinfo extract '$msi' Icon.app.ico | cmp -s - '$root/resources/icon/app.ico'"
  msiinfo export "$msi" Property | tr -d '\r' >"$tmp/property-$arch"
  msiinfo export "$msi" Shortcut | tr -d '\r' >"$tmp/shortcut-$arch"
  check "$arch: ARPPRODUCTICON" grep -qx "ARPPRODUCTICON	app.ico" "$tmp/property-$arch"
  check "$arch: ARPHELPLINK as given" \
    grep -qxF "ARPHELPLINK	https://support.example.com/tramvolo?lang=de&os=win" "$tmp/property-$arch"
  check "$arch: ARPURLINFOABOUT as given" \
    grep -qxF "ARPURLINFOABOUT	https://example.com/tramvolo" "$tmp/property-$arch"
  check "$arch: the shortcut shows the application icon" \
    sh -c "awk -F'\t' '\$1 == \"StartMenu\" { print \$9 }' '$tmp/shortcut-$arch' | grep -qx app.ico"
done

tarball=$tmp/signed/zentrak-$version-linux-x86_64.tar.gz
check "the tarball holds splash.bmp beside the sample application" \
  sh -c "tar -xzOf '$tarball' zentrak-$version-linux-x86_64/splash.bmp | cmp -s - '$splash'"
check "the tarball's bill of materials names splash.bmp with its SHA-256" \
  bill_names_splash "$tarball.cdx.json"

# A changed byte: in the starter's code, and in the package's cabinet.
flip() {  # flip FILE OFFSET
  python3 -c 'import sys
p, at = sys.argv[1], int(sys.argv[2])
b = bytearray(open(p, "rb").read()); b[at] ^= 0x01; open(p, "wb").write(b)' "$1" "$2"
}
starter=$(find "$tmp/msi-x86" -name Zentrak.exe)
cp "$starter" "$tmp/changed.exe"
flip "$tmp/changed.exe" $(($(stat -c %s "$starter") / 3))
refuse "a program with a changed byte verifies" verifies "$tmp/changed.exe"
msi=$tmp/signed/Tramvolo-$version-x86.msi
cp "$msi" "$tmp/changed.msi"
cabinet=$(grep -obUa MSCF "$msi" | head -n 1 | cut -d: -f1)
flip "$tmp/changed.msi" $((cabinet + 100))
refuse "a package with a changed byte verifies" verifies "$tmp/changed.msi"

# A failed signing (a wrong password): the tool's reason, no package, nothing
# left beside the output folder, neither password shown.
printf 'wrong-%s\n' "$password" >"$tmp/wrong"
"$root/scripts/package" --no-build --linux-build "$root/build/linux" --out "$tmp/failed" --sign "$tmp/cert/code.pfx" \
  --sign-password-file "$tmp/wrong" >"$tmp/failed.out" 2>&1
status=$?
check "a failed signing fails the packaging (it ended with $status)" test $status -ne 0
check "the tool's reason is shown" grep -q "Wrong password" "$tmp/failed.out"
check "the password is in no output of the failed packaging" no_password_in "$tmp/failed.out"
check "no package after a failed signing" test ! -e "$tmp/failed"
refuse "something half-made left beside it" sh -c "ls -d '$tmp'/failed.* | grep -v 'failed.out\$'"

# Unsigned: one line says so; no signature, no links.
"$root/scripts/package" --no-build --linux-build "$root/build/linux" --out "$tmp/plain" >"$tmp/unsigned.out" 2>&1
status=$?
check "the unsigned packaging ends with 0 (it ended with $status)" test $status -eq 0
check "one line says the packages are unsigned" \
  test "$(grep -c unsigned "$tmp/unsigned.out")" -eq 1
refuse "an unsigned package verifies" verifies "$tmp/plain/Tramvolo-$version-x64.msi"
msiinfo export "$tmp/plain/Tramvolo-$version-x64.msi" Property | tr -d '\r' \
  >"$tmp/property-unsigned"
refuse "a help link when none is given" grep -q "ARPHELPLINK\|ARPURLINFOABOUT" \
  "$tmp/property-unsigned"
check "the icon without signing too" grep -qx "ARPPRODUCTICON	app.ico" "$tmp/property-unsigned"

[ $failures -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "all passed"
