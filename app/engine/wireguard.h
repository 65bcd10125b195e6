#pragma once
// One WireGuard configuration: the INI-style .conf text (or a wireguard:// link carrying it),
// the parts a tunnel needs, and the sing-box endpoint built from them.
#include <QString>
#include <QStringList>
#include <optional>

#include "kit/errors.h"
#include "kit/json.h"

namespace kestro {

// A configuration text or link that cannot give a tunnel.
class WgFormatError : public KestroError {
 public:
  using KestroError::KestroError;
};

// A value sing-box could not use (an MTU out of range, a prefix that is not one); the message
// is the offending line as "Key = value".
class WgValueError : public WgFormatError {
 public:
  using WgFormatError::WgFormatError;
};

struct WgConfig {
  QString text;  // the whole text as parsed; its hash identifies the configuration
  QString privateKey;
  QString publicKey;
  std::optional<QString> preSharedKey;
  QString host;  // without brackets
  int port = 0;
  QStringList addresses;
  QStringList dns;
  QStringList allowedIps;
  int mtu = 1280;
  int keepalive = 25;

  // Throws WgFormatError "incomplete WireGuard config", "bad Endpoint" or, for a text with
  // several [Peer] sections, "several peers" (splitPeers makes one text per peer);
  // WgValueError for a value out of range.
  static WgConfig parse(const QString& text);
  // The text once per [Peer] section, each with everything outside the peer sections: one
  // tunnel per peer. A text with at most one peer comes back as it is.
  static QStringList splitPeers(const QString& text);
  // "wireguard://" + URL-safe Base64 of the text [+ "#" + percent-encoded name].
  // Throws WgFormatError "not wireguard" for any other text, otherwise as parse.
  static WgConfig parseLink(const QString& link);
  // The importer's test for a configuration file.
  static bool isConf(const QString& text);
  // The link the importer stores for a text and a display name.
  static QString toLink(const QString& text, const QString& name);

  // First dotted-quad DNS entry, else "1.1.1.1".
  QString dnsServer() const;
  // The sing-box endpoint; the peer address defaults to host.
  Json endpoint(const std::optional<QString>& peerAddress = std::nullopt) const;
  // The parsed fields as one object (for inspection tools).
  Json fields() const;
};

}  // namespace kestro
