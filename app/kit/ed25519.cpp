/*
 * Checks an Ed25519 signature by refusing malformed input first and then leaving the curve
 * equation to OpenSSL. The 64 signature bytes are R followed by S: S must be below the group
 * order, and both R and the public key must decode as points. The big numbers sit in owning
 * pointers, so an early return frees them, and a failed allocation or calculation counts as a
 * refusal.
 */
#include "kit/ed25519.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace kestro::Ed25519 {

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }

// Little-endian bytes to a number.
Bn fromLe(const unsigned char* p, int n) { return Bn(BN_lebin2bn(p, n, nullptr)); }

// Given a null pointer, BN_hex2bn allocates the number itself. If it fails, b stays null and the
// caller's null check catches it.
Bn fromHex(const char* hex) {
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, hex);
  return Bn(b);
}

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// S < L, comparing little-endian numbers from the top byte down.
bool scalarBelowOrder(const unsigned char* s) {
  // Index 31 is the most significant byte, 0x10 in the order. A scalar with 0x0f there is accepted
  // at once, one with 0x11 refused, and 0x10 moves on to byte 30.
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;  // equal
}

}  // namespace

bool pointDecodes(const QByteArray& encoded) {
  if (encoded.size() != 32) return false;
  unsigned char y[32];
  std::copy(encoded.begin(), encoded.end(), y);
  // The top bit of the last byte is the sign of x, the other 255 bits are y. It has to be cleared
  // before y is compared with p.
  const bool sign = (y[31] & 0x80) != 0;
  y[31] &= 0x7f;

  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  if (!ctx) return false;
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  Bn p = fromHex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed");
  Bn d = fromHex("52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3");
  Bn Y = fromLe(y, 32);
  if (!p || !d || !Y) return false;
  if (BN_cmp(Y.get(), p.get()) >= 0) return false;  // y must be below p

  // x^2 = (y^2 - 1) / (d y^2 + 1)
  Bn y2 = bn(), u = bn(), v = bn(), vi = bn(), x2 = bn(), e = bn(), r = bn();
  if (!y2 || !u || !v || !vi || !x2 || !e || !r) return false;
  if (!BN_mod_sqr(y2.get(), Y.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get())) return false;
  if (!BN_mod_inverse(vi.get(), v.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(x2.get(), u.get(), vi.get(), p.get(), ctx.get())) return false;
  // For example y = 1 gives u = 0 and so x = 0: the encoding passes with the sign bit clear and
  // fails with it set.
  if (BN_is_zero(x2.get())) return !sign;  // x = 0 has no negative form
  // A square root exists when x^2 is a quadratic residue: (x^2)^((p-1)/2) = 1.
  if (!BN_sub(e.get(), p.get(), BN_value_one()) || !BN_rshift1(e.get(), e.get())) return false;
  if (!BN_mod_exp(r.get(), x2.get(), e.get(), p.get(), ctx.get())) return false;
  // A non-residue gives p - 1 here; zero has already been dealt with above.
  return BN_is_one(r.get());
}

bool verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& sig) {
  if (publicKey.size() != 32 || sig.size() != 64) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(sig.constData());
  if (!scalarBelowOrder(s + 32)) return false;
  if (!pointDecodes(publicKey) || !pointDecodes(sig.left(32))) return false;

  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(publicKey.constData()), 32);
  if (!key) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = false;
  if (md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1) {
    // Only a return of 1 means a valid signature; 0 and negative error codes both end as false.
    ok = EVP_DigestVerify(md, s, 64, reinterpret_cast<const unsigned char*>(message.constData()),
                          size_t(message.size())) == 1;
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace kestro::Ed25519
