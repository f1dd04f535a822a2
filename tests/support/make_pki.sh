#!/usr/bin/env bash
# Makes the certificates the tests use, with the openssl command line:
#   ca.pem / ca.key              the test CA that signs the platform and the clients
#   server.pem / server.key      the fake platform: 127.0.0.1 and localhost
#   client.pem / client.key      a client (EC P-256, PKCS#8 key)
#   client-rsa.pem / client-rsa.key   a client (RSA, PKCS#1 "RSA PRIVATE KEY")
#   client-ec.pem / client-ec.key     a client (EC, SEC1 "EC PRIVATE KEY")
#   client-chain.pem             client.pem followed by ca.pem
#   other-ca.pem / other-ca.key  a CA nobody trusts
#   other-server.pem / .key      a server certificate from the untrusted CA
#   other-client.pem / .key      a client certificate from the untrusted CA
set -euo pipefail
out="$1"
mkdir -p "$out"
cd "$out"
days=3650
q() { openssl "$@" >/dev/null 2>&1; }

make_ca() {  # name subject
  q ecparam -name prime256v1 -genkey -noout -out "$1.sec1"
  q pkcs8 -topk8 -nocrypt -in "$1.sec1" -out "$1.key"
  rm -f "$1.sec1"
  q req -x509 -new -key "$1.key" -sha256 -days $days -subj "/CN=$2" -out "$1.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}

sign() {  # name ca subject ext
  q req -new -key "$1.key" -subj "/CN=$3" -out "$1.csr"
  printf '%s\n' "$4" > "$1.ext"
  q x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -sha256 -days $days \
    -extfile "$1.ext" -out "$1.pem"
  rm -f "$1.csr" "$1.ext"
}

ec_key_pkcs8() {
  q ecparam -name prime256v1 -genkey -noout -out "$1.sec1"
  q pkcs8 -topk8 -nocrypt -in "$1.sec1" -out "$1.key"
  rm -f "$1.sec1"
}

server_ext=$'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost'
client_ext=$'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=clientAuth'

make_ca ca "telva test CA"
ec_key_pkcs8 server
sign server ca "127.0.0.1" "$server_ext"

ec_key_pkcs8 client
sign client ca "device-pkcs8" "$client_ext"
cat client.pem ca.pem > client-chain.pem

q genrsa -traditional -out client-rsa.key 2048 || q genrsa -out client-rsa.key 2048
grep -q "BEGIN RSA PRIVATE KEY" client-rsa.key || q rsa -in client-rsa.key -traditional -out client-rsa.key
sign client-rsa ca "device-rsa" "$client_ext"

q ecparam -name prime256v1 -genkey -noout -out client-ec.key
sign client-ec ca "device-sec1" "$client_ext"

make_ca other-ca "untrusted test CA"
ec_key_pkcs8 other-server
sign other-server other-ca "127.0.0.1" "$server_ext"
ec_key_pkcs8 other-client
sign other-client other-ca "device-untrusted" "$client_ext"

rm -f ./*.srl
touch stamp
