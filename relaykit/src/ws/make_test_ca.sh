#!/bin/sh
# Makes a throwaway certificate authority and the server certificates the tests use,
# into the folder given: ca.pem (what the test build trusts), server.{pem,key} for
# localhost/127.0.0.1/::1, wrong-host.{pem,key} for another name, and
# stranger.{pem,key} for 127.0.0.1 from an authority nobody trusts.
set -eu
out=$1
mkdir -p "$out"
cd "$out"
key() { openssl ecparam -name prime256v1 -genkey -noout -out "$1" 2>/dev/null; }
authority() { # name key cert
  key "$2"
  openssl req -x509 -new -key "$2" -out "$3" -days 3650 -subj "/CN=$1" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
server() { # name san ca-cert ca-key
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3" -CAkey "$4" -CAcreateserial -out "$1.pem" -days 3650 \
    -extfile "$1.ext" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
authority "Throwaway Test Authority" ca.key ca.pem
authority "Stranger Authority" stranger-ca.key stranger-ca.pem
server server "DNS:localhost,IP:127.0.0.1,IP:::1" ca.pem ca.key
server wrong-host "DNS:elsewhere.invalid" ca.pem ca.key
server stranger "DNS:localhost,IP:127.0.0.1,IP:::1" stranger-ca.pem stranger-ca.key
touch .complete
