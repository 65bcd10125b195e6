#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "kit/ed25519.h"

namespace kestro {
namespace {

QByteArray hex(const char* h) { return QByteArray::fromHex(h); }

// A little-endian 32-byte number from a byte pattern: low byte, 30 middle bytes, top byte.
QByteArray le(unsigned char low, unsigned char mid, unsigned char top) {
  QByteArray b(32, char(mid));
  b[0] = char(low);
  b[31] = char(top);
  return b;
}

struct Vector {
  const char* name;
  const char* seed;
  const char* key;
  const char* message;
  const char* sig;
};

// RFC 8032 section 7.1: TEST 1, 2, 3 and TEST SHA(abc).
const Vector kRfc[] = {
    {"empty", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"one byte", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"two bytes", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"sha abc", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

// Signs with OpenSSL from a seed (the backend's side of the check, for the vectors' cross-check).
QByteArray sign(const QByteArray& seed, const QByteArray& message) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(seed.constData()), 32);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  QByteArray sig(64, 0);
  size_t len = 64;
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
  const int ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                                reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()));
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok == 1 ? sig : QByteArray();
}

TEST(Ed25519, RfcVectorsVerifyAndAnyChangedByteFails) {
  for (const Vector& v : kRfc) {
    SCOPED_TRACE(v.name);
    const QByteArray key = hex(v.key), msg = hex(v.message), sig = hex(v.sig);
    // The vectors are what the signer makes from the seed (guards against a mistyped vector).
    EXPECT_EQ(sign(hex(v.seed), msg).toHex(), QByteArray(v.sig));
    EXPECT_TRUE(Ed25519::verify(key, msg, sig));

    QByteArray longer = msg + 'x';
    EXPECT_FALSE(Ed25519::verify(key, longer, sig));
    if (!msg.isEmpty()) {
      QByteArray changed = msg;
      changed[changed.size() / 2] = char(changed[changed.size() / 2] ^ 0x01);
      EXPECT_FALSE(Ed25519::verify(key, changed, sig));
    }
    for (int i : {0, 31, 32, 63}) {
      QByteArray bad = sig;
      bad[i] = char(bad[i] ^ 0x01);
      EXPECT_FALSE(Ed25519::verify(key, msg, bad)) << "signature byte " << i;
    }
    QByteArray badKey = key;
    badKey[5] = char(badKey[5] ^ 0x01);
    EXPECT_FALSE(Ed25519::verify(badKey, msg, sig));
  }
}

TEST(Ed25519, WrongLengthsFail) {
  const Vector& v = kRfc[1];
  const QByteArray key = hex(v.key), msg = hex(v.message), sig = hex(v.sig);
  EXPECT_FALSE(Ed25519::verify(key.left(31), msg, sig));
  EXPECT_FALSE(Ed25519::verify(key + '\0', msg, sig));
  EXPECT_FALSE(Ed25519::verify(key, msg, sig.left(63)));
  EXPECT_FALSE(Ed25519::verify(key, msg, sig + '\0'));
  EXPECT_FALSE(Ed25519::verify(QByteArray(), msg, QByteArray()));
}

// S + L satisfies the same group equation, so only the range check refuses it.
TEST(Ed25519, ScalarAtOrAboveTheOrderFails) {
  const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  for (const Vector& v : kRfc) {
    SCOPED_TRACE(v.name);
    QByteArray sig = hex(v.sig);
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      const unsigned sum = (unsigned char)sig[32 + i] + order[i] + carry;
      sig[32 + i] = char(sum & 0xff);
      carry = sum >> 8;
    }
    ASSERT_EQ(carry, 0u);
    EXPECT_FALSE(Ed25519::verify(hex(v.key), hex(v.message), sig));
  }
  // S = L exactly, with R the neutral point and A the neutral point: [L]B = O = R + [k]O.
  const QByteArray neutral = le(0x01, 0x00, 0x00);
  const QByteArray sEqualsL(reinterpret_cast<const char*>(order), 32);
  EXPECT_FALSE(Ed25519::verify(neutral, "m", neutral + sEqualsL));
  // The same with S = 0 holds (the fixture is sound), so the refusal above is the range check.
  EXPECT_TRUE(Ed25519::verify(neutral, "m", neutral + QByteArray(32, 0)));
}

// The neutral point (x = 0, y = 1) gives signatures whose equation holds for any message, so
// the encodings alone decide: each non-canonical form must fail where the canonical one passes.
TEST(Ed25519, NonCanonicalEncodingsOfAOrRFail) {
  const QByteArray canonical = le(0x01, 0x00, 0x00);   // y = 1
  const QByteArray yPlusP = le(0xee, 0xff, 0x7f);      // y = p + 1, which is 1 mod p
  const QByteArray negZero = le(0x01, 0x00, 0x80);     // y = 1 with the sign bit: x = 0 "negative"
  // The base point B (y = 4/5) and S = 1: [1]B = B + [k]O for any k.
  const QByteArray base = hex("5866666666666666666666666666666666666666666666666666666666666666");
  const QByteArray one = le(0x01, 0x00, 0x00);
  const QByteArray zero(32, 0);

  // A is the neutral point: R = B, S = 1.
  EXPECT_TRUE(Ed25519::verify(canonical, "payload", base + one));
  EXPECT_FALSE(Ed25519::verify(yPlusP, "payload", base + one));
  EXPECT_FALSE(Ed25519::verify(negZero, "payload", base + one));

  // R is the neutral point: A = O, S = 0.
  EXPECT_TRUE(Ed25519::verify(canonical, "payload", canonical + zero));
  EXPECT_FALSE(Ed25519::verify(canonical, "payload", yPlusP + zero));
  EXPECT_FALSE(Ed25519::verify(canonical, "payload", negZero + zero));
}

TEST(Ed25519, PointDecodingFollowsTheRfc) {
  struct Case {
    const char* name;
    QByteArray enc;
    bool ok;
  };
  const Case cases[] = {
      {"neutral", le(0x01, 0x00, 0x00), true},
      {"base point", hex("5866666666666666666666666666666666666666666666666666666666666666"), true},
      {"RFC key", hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), true},
      {"y = 0 (order-4 point)", le(0x00, 0x00, 0x00), true},
      {"y = p", le(0xed, 0xff, 0x7f), false},
      {"y = p + 1", le(0xee, 0xff, 0x7f), false},
      {"y = 2^255 - 1", le(0xff, 0xff, 0x7f), false},
      {"x = 0 with sign bit", le(0x01, 0x00, 0x80), false},
      {"y = 2: no square root", le(0x02, 0x00, 0x00), false},
      {"short", QByteArray(31, 0), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Ed25519::pointDecodes(c.enc), c.ok) << c.name;
}

}  // namespace
}  // namespace kestro
