#pragma once
// What the connection service lets its root sing-box run: only the shapes the app's own
// configuration builder writes for a TUN. Anything else is refused before it reaches the core.
#include <QByteArray>
#include <QString>

#include "kit/errors.h"
#include "kit/json.h"

namespace kestro::tuncheck {

// The deepest nesting of a request (the TUN configuration needs 8 levels).
constexpr int kMaxDepth = 32;

class Refused : public KestroError {
 public:
  using KestroError::KestroError;
};

// Whether the JSON text nests at most maxDepth arrays and objects. A plain scan with a
// counter: nothing in it grows with the depth, so a hostile text cannot exhaust the stack.
bool depthWithin(const QByteArray& text, int maxDepth = kMaxDepth);

// Checks a sing-box configuration a client asks the service to run against the allow-list:
// exactly one TUN inbound, the app's DNS and rule shapes, outbounds of the kinds the app writes
// (the local Xray's SOCKS on 127.0.0.1, direct, block), WireGuard endpoints, the log level, and
// a clash API on loopback with a secret. Keys are matched exactly (letter case included);
// unknown keys, and so every key naming a file, are refused. Throws Refused naming the place,
// as "inbounds[0].auto_redirect: not allowed".
void check(const Json& config);

}  // namespace kestro::tuncheck
