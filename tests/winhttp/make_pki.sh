#!/bin/sh
# Test certificates for the WinHTTP engine's https tests, made with the openssl command line at
# build time (the Windows build has no OpenSSL of its own): two CAs, "a" and "b", each with a
# server certificate for 127.0.0.1 and localhost. RSA keys: with some P-256 keys Wine 8's
# schannel fails every handshake, which would fail a whole build's suite. Usage: make_pki.sh <folder>
set -eu
out=$1
mkdir -p "$out"
cd "$out"
for ca in a b; do
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 \
    -subj "/CN=vq winhttp test CA $ca" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign -keyout "$ca-ca.key" -out "$ca-ca.pem" 2>/dev/null
  openssl req -new -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 \
    -keyout "$ca-server.key" -out "$ca-server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    > "$ca-server.ext"
  openssl x509 -req -in "$ca-server.csr" -CA "$ca-ca.pem" -CAkey "$ca-ca.key" -CAcreateserial -days 3650 \
    -extfile "$ca-server.ext" -out "$ca-server.pem" 2>/dev/null
  rm -f "$ca-server.csr" "$ca-server.ext"
done
# The one page the https servers (openssl s_server -HTTP) answer with: a whole response, with its length.
printf 'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 15\r\nConnection: close\r\n\r\nhello over tls\n' > hello
