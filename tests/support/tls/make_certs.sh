#!/usr/bin/env bash
# Certificates for the TLS tests, made fresh in DIR:
#   ca.pem ca.key                    the test CA
#   server.pem server.key            signed by it, for 127.0.0.1 and localhost
#   client.pem client.key            a client certificate signed by it
#   other-ca.pem                     a CA that signed nothing the servers trust
#   other-client.pem other-client.key  a client certificate from that other CA
# P-256 keys: quick to make, accepted by MariaDB and gRPC alike.
set -euo pipefail
dir=${1:?certificate dir}
mkdir -p "$dir"
cd "$dir"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ca() {  # name subject
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 3650 -subj "$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
leaf() {  # name ca subject extensions
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "$3"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" \
    -days 3650 -extfile <(printf '%s\n' "$4") 2>/dev/null
  rm -f "$1.csr"
}
ca ca "/CN=tavrin test CA"
ca other-ca "/CN=tavrin other CA"
leaf server ca "/CN=localhost" \
  "subjectAltName=IP:127.0.0.1,DNS:localhost
extendedKeyUsage=serverAuth"
leaf client ca "/CN=tavrin-client" "extendedKeyUsage=clientAuth"
leaf other-client other-ca "/CN=tavrin-client" "extendedKeyUsage=clientAuth"
chmod 644 ./*.key ./*.pem
