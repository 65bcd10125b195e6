#pragma once
// Share links of the proxy protocols (vless, vmess, trojan, ss, socks, hysteria2) turned into
// the full Xray configuration of one server: a local SOCKS inbound "in_proxy", the server's
// outbound "proxy" followed by "direct" and "block", and log, dns and routing sections.
#include <QString>

#include "kit/errors.h"
#include "kit/json.h"

namespace kestro {

// A link that cannot be parsed; the message names what is wrong.
class LinkError : public KestroError {
 public:
  using KestroError::KestroError;
};

struct ParsedLink {
  QString protocol;  // the Xray outbound protocol: vless, vmess, trojan, shadowsocks, socks, hysteria
  QString remark;    // the display name the link carries, may be empty
  QString address;   // the server's host, without brackets
  int port = 0;
  Json full;  // the full Xray configuration

  const Json& outbound() const { return full.at("outbounds").at(0); }
};

// Throws LinkError: "url is invalid" for an unknown scheme, a message naming the fault otherwise.
ParsedLink parseLink(const QString& link);
// The same checks and the same answer, but `full` stays null: for callers that need only the
// protocol, address, port and name of many links at once (an import of a subscription).
ParsedLink checkLink(const QString& link);

}  // namespace kestro
