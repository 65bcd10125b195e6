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

  // Throws WgFormatError "incomplete WireGuard config" or "bad Endpoint".
  static WgConfig parse(const QString& text);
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
