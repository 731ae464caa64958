#!/usr/bin/env bash
# Certificates for the TLS tests, made fresh in DIR:
#   ca.pem ca.key                    the test CA
#   server.pem server.key            signed by it, for 127.0.0.1 and localhost
#   client.pem client.key            a client certificate signed by it
#   other-ca.pem                     a CA that signed nothing the servers trust
#   other-client.pem other-client.key  a client certificate from that other CA
#   expired.pem future.pem           server.key's certificates, valid only in 2020 / from 2099
#   server-encrypted.key client-encrypted.key  the keys under the pass phrase "tavrin"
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
dated() {  # name start end: server.key's certificate, valid between the two dates
  openssl req -new -key server.key -out "$1.csr" -subj "/CN=localhost"
  printf '%s\n' '[ca]' 'default_ca=d' '[d]' 'database=index.txt' 'serial=serial.txt' \
    'new_certs_dir=.' 'default_md=sha256' 'policy=p' '[p]' 'commonName=supplied' >dated.cnf
  : >index.txt
  echo 01 >serial.txt
  openssl ca -batch -config dated.cnf -cert ca.pem -keyfile ca.key -in "$1.csr" -out "$1.pem" \
    -startdate "$2" -enddate "$3" -notext 2>/dev/null
  rm -f "$1.csr" dated.cnf index.txt* serial.txt* ./01.pem
}
dated expired 20200101000000Z 20210101000000Z
dated future 20990101000000Z 21000101000000Z
for k in server client; do
  openssl pkey -in "$k.key" -aes256 -passout pass:tavrin -out "$k-encrypted.key"
done
chmod 644 ./*.key ./*.pem
