#pragma once
// Ed25519 signature check (RFC 8032, pure Ed25519: no pre-hash, no context).
#include <QByteArray>

namespace kestro::Ed25519 {

// True when sig is a valid signature of message under the 32-byte public key. Lengths, the
// scalar S < L and the encodings of A and R are checked here before OpenSSL does the curve
// math: OpenSSL 3.0 accepts y >= p and x = 0 with the sign bit set. Any failure gives false.
bool verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& sig);

// Whether 32 bytes are the canonical encoding of a curve point by RFC 8032 5.1.3.
bool pointDecodes(const QByteArray& encoded);

}  // namespace kestro::Ed25519
