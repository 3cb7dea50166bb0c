#!/bin/sh
# Makes the update site's throwaway material in DIR: a CA and a loopback
# server certificate (openssl), two minisign key pairs (right, wrong), the
# packages and each package's signature variants.
#
#   make-fixtures.sh DIR VERSION
#
# Packages: probe.deb (a real deb installing /opt/lumareth-probe/probe.txt),
# probe.AppImage (an ELF program with the AppImage type-2 mark), probe.bin
# (neither). Signatures per package P: P.right.minisig (trusted comment names
# VERSION), P.wrong-key.minisig, P.wrong-version.minisig, P.no-version.minisig;
# probe.bin.legacy.minisig is a legacy (not prehashed) signature.
set -eu
dir=$1
version=$2
mkdir -p "$dir"
cd "$dir"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=Throwaway update test CA" -keyout ca.key -out ca.pem \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem 2>/dev/null

minisign -G -W -f -p right.pub -s right.key >/dev/null
minisign -G -W -f -p wrong.pub -s wrong.key >/dev/null

# A deb with one file, for a sandboxed dpkg.
mkdir -p deb/DEBIAN deb/opt/lumareth-probe
printf 'Package: lumareth-probe\nVersion: %s\nArchitecture: all\nMaintainer: Lumareth tests <tests@localhost>\nDescription: probe package of the update tests\n' \
  "$version" > deb/DEBIAN/control
printf 'probe %s\n' "$version" > deb/opt/lumareth-probe/probe.txt
dpkg-deb --root-owner-group --build deb probe.deb >/dev/null

# An ELF program carrying the AppImage mark "AI\002" at offset 8 (ignored by
# the loader), with the version appended so that old and new differ.
cp /usr/bin/true probe.AppImage
printf 'AI\002' | dd of=probe.AppImage bs=1 seek=8 conv=notrunc 2>/dev/null
printf 'lumareth-probe %s\n' "$version" >> probe.AppImage
chmod 0755 probe.AppImage

head -c 4096 /dev/urandom > probe.bin

for p in probe.deb probe.AppImage probe.bin; do
  minisign -S -s right.key -m "$p" -x "$p.right.minisig" -t "version:$version file:$p" >/dev/null
  minisign -S -s wrong.key -m "$p" -x "$p.wrong-key.minisig" -t "version:$version file:$p" >/dev/null
  minisign -S -s right.key -m "$p" -x "$p.wrong-version.minisig" -t "version:9.9.9 file:$p" >/dev/null
  minisign -S -s right.key -m "$p" -x "$p.no-version.minisig" -t "file:$p" >/dev/null
done
minisign -S -l -s right.key -m probe.bin -x probe.bin.legacy.minisig -t "version:$version file:probe.bin" >/dev/null
echo ok > ready
