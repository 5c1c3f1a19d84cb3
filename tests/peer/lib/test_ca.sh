#!/bin/sh
# test_ca.sh DIR: a certificate authority of the test (DIR/ca.pem) and a server certificate for
# 127.0.0.1 signed by it (DIR/server.pem, DIR/server.key).
set -eu
cd "$1"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj /CN=brantel-feed-test-ca >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 \
  >/dev/null 2>&1
printf 'subjectAltName=IP:127.0.0.1\n' > san.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
  -days 2 -extfile san.ext >/dev/null 2>&1
