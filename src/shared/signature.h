// Ed25519 signature checks (OpenSSL libcrypto). Keys and signatures are raw bytes:
// a public key is 32 bytes, a signature 64.
#pragma once

#include <QByteArray>

namespace vantle {

inline constexpr int kEd25519PublicKeySize = 32;
inline constexpr int kEd25519SignatureSize = 64;

// True only when signature is a valid Ed25519 signature of message by publicKey; a key
// or signature of the wrong size is simply not valid.
bool verifyEd25519(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature);

}  // namespace vantle
