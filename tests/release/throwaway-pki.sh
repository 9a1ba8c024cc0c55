#!/usr/bin/env bash
# A throwaway signing setup for the release tests, made with openssl in OUTDIR:
#   root.pem                  a self-made root certificate (the -CAfile for verifying)
#   signing.p12               a code-signing certificate issued by it, with its key
#   server.p12                a certificate issued by it for TLS servers only (no code signing)
#   expired.p12               a code-signing certificate that expired in 2010
#   notyet.p12                a code-signing certificate valid from 2090 on
#   lapsed.p12                a code-signing certificate valid from 2020 to 2024: at the tests'
#                             SOURCE_DATE_EPOCH (November 2023) but not now
#   password.txt              the password of every .p12 file
# signing.p12 and server.p12 are valid from 2000 to 2099, so every SOURCE_DATE_EPOCH of the tests
# lies inside their validity.
# Made once; an OUTDIR that holds them already is left alone.
#   throwaway-pki.sh OUTDIR
set -euo pipefail
out=$1
if [ -f "$out/signing.p12" ] && [ -f "$out/lapsed.p12" ]; then
  exit 0
fi
mkdir -p "$out"
tmp=$(mktemp -d "$out/.pki.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 36500 \
  -subj "/CN=Tarnwick Test Root (throwaway)" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
printf 'test password\n' >password.txt

# openssl ca, unlike openssl x509 -req, sets any validity period.
touch index.txt
openssl rand -hex 8 >serial
printf '%s\n' '[ca]' 'default_ca = throwaway' '[throwaway]' 'database = index.txt' 'new_certs_dir = .' \
  'serial = serial' 'default_md = sha256' 'policy = any' 'unique_subject = no' '[any]' 'commonName = supplied' >ca.cnf

# issue NAME SUBJECT EXTENDED_KEY_USAGE [VALID_FROM VALID_TO]   (times as YYYYMMDDHHMMSSZ)
issue() {
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$2" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\n' "$3" >"$1.ext"
  openssl ca -batch -config ca.cnf -cert root.pem -keyfile root.key -in "$1.csr" -out "$1.pem" -notext \
    -startdate "${4:-20000101000000Z}" -enddate "${5:-20991231235959Z}" -extfile "$1.ext" 2>/dev/null
  openssl pkcs12 -export -inkey "$1.key" -in "$1.pem" -certfile root.pem -out "$1.p12" -passout file:password.txt
}
issue signing "/CN=Tarnwick Test Publisher (throwaway)" codeSigning
issue server "/CN=tarnwick.test" serverAuth
issue expired "/CN=Tarnwick Expired Publisher (throwaway)" codeSigning 20000101000000Z 20100101000000Z
issue notyet "/CN=Tarnwick Future Publisher (throwaway)" codeSigning 20900101000000Z 20991231235959Z
issue lapsed "/CN=Tarnwick Lapsed Publisher (throwaway)" codeSigning 20200101000000Z 20240101000000Z

mv root.pem password.txt server.p12 expired.p12 signing.p12 notyet.p12 "$out/"
mv lapsed.p12 "$out/"   # last: its presence says the set is complete
