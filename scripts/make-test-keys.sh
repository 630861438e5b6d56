#!/usr/bin/env bash
# Makes the OpenPGP keys and signatures the tests use, with gpg in a temporary home folder that is
# removed afterwards (the user's own keyring is never touched).
#
# Outputs, all with fixed names:
#   common/integrity/keys/sandbox-root.asc     sandbox root public key, built into the program
#   common/integrity/keys/production-root.asc  production root public key, built into the program
#   tests/fixtures/keys/                       test keys, test-only secret keys and signatures
#
# The sandbox root key is made once: when its secret half already exists under tests/fixtures/keys
# it is imported and reused, so that the key built into the program stays the same. The production
# root key is made only when its public file is missing, and its secret half is never written
# anywhere but the temporary home folder, which is deleted at the end.
#
# Usage: scripts/make-test-keys.sh
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
KEYS="$ROOT/tests/fixtures/keys"
BUILTIN="$ROOT/common/integrity/keys"
mkdir -p "$KEYS" "$BUILTIN"

GNUPGHOME="$(mktemp -d /tmp/zkeys.XXXXXX)"
export GNUPGHOME
cleanup() {
    gpgconf --kill gpg-agent >/dev/null 2>&1 || true
    rm -rf "$GNUPGHOME"
}
trap cleanup EXIT
chmod 700 "$GNUPGHOME"
echo "trust-model always" >"$GNUPGHOME/gpg.conf"

gpgb() { gpg --batch --yes --quiet --pinentry-mode loopback --passphrase '' "$@"; }

# Fingerprint of the primary key with the given user ID.
fpr() { gpg --batch --with-colons --list-keys "=$1" | awk -F: '$1 == "fpr" { print $10; exit }'; }

newkey() {  # newkey <user id> <usage>
    gpgb --quick-generate-key "$1" ed25519 "$2" never
    fpr "$1"
}

certify() {  # certify <certifier fpr> <certified fpr>
    gpgb --default-key "$1" --quick-sign-key "$2" >/dev/null
}

export_public() {  # export_public <output> <fpr>...
    local out="$1"
    shift
    gpg --batch --armor --export "$@" >"$out.tmp"
    mv "$out.tmp" "$out"
}

SANDBOX_UID="Sandbox Root <sandbox-root@zarn.invalid>"
if [[ -f "$KEYS/sandbox-root.secret.asc" ]]; then
    gpgb --import "$KEYS/sandbox-root.secret.asc"
    SANDBOX=$(fpr "$SANDBOX_UID")
else
    SANDBOX=$(newkey "$SANDBOX_UID" cert,sign)
    gpgb --armor --export-secret-keys "$SANDBOX" >"$KEYS/sandbox-root.secret.asc"
fi
export_public "$BUILTIN/sandbox-root.asc" "$SANDBOX"

# The production root: only its public half leaves this temporary home folder.
if [[ ! -f "$BUILTIN/production-root.asc" ]]; then
    PRODUCTION=$(newkey "Production Root <production-root@zarn.invalid>" cert)
    gpg --batch --armor --comment "zarn production root key" --export "$PRODUCTION" \
        >"$BUILTIN/production-root.asc"
fi

# The repository key: its user ID is certified by the sandbox root.
REPO=$(newkey "Test Repository <repository@zarn.invalid>" sign)
certify "$SANDBOX" "$REPO"
export_public "$KEYS/repository.public.asc" "$REPO"
gpgb --armor --export-secret-keys "$REPO" >"$KEYS/repository.secret.asc"

# Flips one byte of a signature in a binary key block from stdin and writes it armoured: the
# last byte of the block ("last": the last packet of an export is the root's certification) or
# the last byte of the first certification revocation ("revocation"). The signature value breaks
# and nothing else.
damage_signature() {
    python3 -c '
import base64, sys
mode = sys.argv[1]
data = bytearray(sys.stdin.buffer.read())
at = len(data) - 1
if mode == "revocation":
    i = 0
    while i < len(data):
        header = data[i]
        if header & 0x40:
            tag, first = header & 0x3F, data[i + 1]
            if first < 192:
                size, length = 2, first
            elif first < 224:
                size, length = 3, ((first - 192) << 8) + data[i + 2] + 192
            else:
                size, length = 6, int.from_bytes(data[i + 2:i + 6], "big")
        else:
            tag, kind = (header >> 2) & 0x0F, header & 3
            size = 1 + (1 << kind)
            length = int.from_bytes(data[i + 1:i + size], "big")
        if tag == 2 and data[i + size + 1] == 0x30:
            at = i + size + length - 1
            break
        i += size + length
data[at] ^= 0x01
crc = 0xB704CE
for byte in data:
    crc ^= byte << 16
    for _ in range(8):
        crc <<= 1
        if crc & 0x1000000:
            crc ^= 0x1864CFB
text = base64.b64encode(bytes(data)).decode()
lines = [text[i:i + 64] for i in range(0, len(text), 64)]
checksum = base64.b64encode((crc & 0xFFFFFF).to_bytes(3, "big")).decode()
print("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n" + "\n".join(lines) + "\n=" + checksum
      + "\n-----END PGP PUBLIC KEY BLOCK-----")
' "$1"
}

# The repository key with its root certification damaged.
gpg --batch --export "$REPO" | damage_signature last >"$KEYS/damaged-certification.public.asc"

# A key that carries only its own self-signatures.
SELF=$(newkey "Self Signed <self-signed@zarn.invalid>" sign)
export_public "$KEYS/self-signed.public.asc" "$SELF"

# A key certified by some other authority than the root.
OTHER_ROOT=$(newkey "Other Authority <other-authority@zarn.invalid>" cert)
OTHER=$(newkey "Other Certified <other-certified@zarn.invalid>" sign)
certify "$OTHER_ROOT" "$OTHER"
export_public "$KEYS/other-certified.public.asc" "$OTHER"

# Two entities in one block, both certified by the root.
SECOND=$(newkey "Second Repository <second@zarn.invalid>" sign)
certify "$SANDBOX" "$SECOND"
export_public "$KEYS/two-entities.public.asc" "$REPO" "$SECOND"

# A certification-only primary key with a signing subkey, certified by the root.
SUBKEY_OWNER=$(newkey "Subkey Repository <subkey@zarn.invalid>" cert)
gpgb --quick-add-key "$SUBKEY_OWNER" ed25519 sign never
certify "$SANDBOX" "$SUBKEY_OWNER"
export_public "$KEYS/signing-subkey.public.asc" "$SUBKEY_OWNER"

# A key that signs a document and is revoked afterwards.
REVOKED=$(newkey "Revoked Repository <revoked@zarn.invalid>" sign)

# The sample document (with a trailing space and no final line feed, which the canonical text
# form of a text signature treats specially) and its signatures.
printf 'Sample document\nsecond line \nlast line without line feed' >"$KEYS/document.txt"
sign() {  # sign <fpr> <output> [extra gpg options]
    local key="$1" out="$2"
    shift 2
    gpgb --local-user "$key!" --armor --detach-sign "$@" --output "$out" "$KEYS/document.txt"
}
sign "$REPO" "$KEYS/document.txt.binary.asc"
sign "$REPO" "$KEYS/document.txt.text.asc" --textmode
sign "$SANDBOX" "$KEYS/document.txt.root.asc"
sign "$SELF" "$KEYS/document.txt.self-signed.asc"
SUBKEY=$(gpg --batch --with-colons --list-keys "$SUBKEY_OWNER" | awk -F: '$1 == "fpr" { f = $10 } END { print f }')
sign "$SUBKEY" "$KEYS/document.txt.subkey.asc"
sign "$REVOKED" "$KEYS/document.txt.revoked.asc"

# Revoke the key with the certificate gpg made with it and export it in its revoked state.
sed 's/^:-----BEGIN/-----BEGIN/' "$GNUPGHOME/openpgp-revocs.d/$REVOKED.rev" | gpgb --import
export_public "$KEYS/revoked.public.asc" "$REVOKED"

# Keys for a change of repository key. Certification times count in whole seconds, and a key
# that replaces another must be certified later than it, so each step waits a moment first.
export_secret() {  # export_secret <output> <fpr>
    gpgb --armor --export-secret-keys "$2" >"$1.tmp"
    mv "$1.tmp" "$1"
}
sleep 1.1
ROTATED=$(newkey "Rotated Repository <rotated@zarn.invalid>" sign)
certify "$SANDBOX" "$ROTATED"
export_public "$KEYS/rotated.public.asc" "$ROTATED"
export_secret "$KEYS/rotated.secret.asc" "$ROTATED"

# The repository key as it stands after the root withdrew its certification (a 0x30 signature).
sleep 1.1
gpgb --quick-revoke-sig "$REPO" "$SANDBOX"
export_public "$KEYS/repository-certification-revoked.public.asc" "$REPO"
# The same with that revocation's signature damaged: a revocation anyone could have made.
gpg --batch --export "$REPO" | damage_signature revocation \
    >"$KEYS/forged-certification-revocation.public.asc"

# A repository key that itself expires a year after it was made (its root certification does not).
EXPIRING_UID="Expiring Repository <expiring@zarn.invalid>"
gpgb --quick-generate-key "$EXPIRING_UID" ed25519 sign 1y
EXPIRING=$(fpr "$EXPIRING_UID")
certify "$SANDBOX" "$EXPIRING"
export_public "$KEYS/expiring.public.asc" "$EXPIRING"
export_secret "$KEYS/expiring.secret.asc" "$EXPIRING"

# A repository key whose root certification ends 30 days after it was made.
SHORT=$(newkey "Short Certification <short-certification@zarn.invalid>" sign)
gpgb --default-cert-expire 30d --default-key "$SANDBOX" --quick-sign-key "$SHORT" >/dev/null
export_public "$KEYS/short-certification.public.asc" "$SHORT"
export_secret "$KEYS/short-certification.secret.asc" "$SHORT"

echo "keys written to $KEYS and $BUILTIN"
