#!/usr/bin/env bash
# A throwaway signing setup for the release tests, made with openssl in OUTDIR:
#   root.pem                  a self-made root certificate (the -CAfile for verifying)
#   signing.p12               a code-signing certificate issued by it, with its key
#   server.p12                a certificate issued by it for TLS servers only (no code signing)
#   password.txt              the password of both .p12 files
# Made once; an OUTDIR that holds them already is left alone.
#   throwaway-pki.sh OUTDIR
set -euo pipefail
out=$1
if [ -f "$out/signing.p12" ] && [ -f "$out/server.p12" ]; then
  exit 0
fi
mkdir -p "$out"
tmp=$(mktemp -d "$out/.pki.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 3650 \
  -subj "/CN=Tarnwick Test Root (throwaway)" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
printf 'test password\n' >password.txt

# issue NAME SUBJECT EXTENDED_KEY_USAGE
issue() {
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$2" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\n' "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA root.pem -CAkey root.key -set_serial "0x$(openssl rand -hex 8)" \
    -days 3650 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  openssl pkcs12 -export -inkey "$1.key" -in "$1.pem" -certfile root.pem -out "$1.p12" -passout file:password.txt
}
issue signing "/CN=Tarnwick Test Publisher (throwaway)" codeSigning
issue server "/CN=tarnwick.test" serverAuth

mv root.pem password.txt server.p12 "$out/"
mv signing.p12 "$out/"   # last: its presence says the set is complete
