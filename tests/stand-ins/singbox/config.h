#pragma once
// sing-box stand-in (a test double, never shipped): the part of sing-box's configuration the
// app writes, read as strictly as sing-box reads it, and the router over it.
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

namespace standin {

using Json = nlohmann::ordered_json;

// A configuration the stand-in cannot serve; sing-box would refuse it too. This one while
// decoding ("decode config at FILE: ...").
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Refused after decoding, while building the service ("create service: ..." under run).
struct BuildError : ConfigError {
  using ConfigError::ConfigError;
};
// A deprecated feature sing-box ends on by itself; the text is everything it prints.
struct DeprecatedError : ConfigError {
  using ConfigError::ConfigError;
};

// What the router knows about one connection.
struct Metadata {
  QString inbound;                // inbound tag
  QString protocol;               // sniffed protocol ("http", "tls"), set by a sniff rule
  QString domain;                 // destination name, empty for an address
  QString sniffed;                // the name a sniff rule read (HTTP Host, TLS server name)
  QList<QHostAddress> addresses;  // destination address, or what a resolve rule found
  quint16 port = 0;
  QString processPath;            // the program behind the connection, once looked up
};

struct Rule {
  // match items
  QStringList inbound, protocol, network, processName, domain, domainSuffix, domainKeyword;
  QList<QRegularExpression> domainRegex;
  QList<QPair<QHostAddress, int>> ipCidr;
  bool ipIsPrivate = false;
  QList<quint16> port;
  bool unmatchable = false;  // an item the stand-in cannot know (process paths, users...)
  bool usesProcess() const;  // a process_name item here or in a sub rule
  bool invert = false;
  // logical rules
  bool logical = false;
  bool modeAnd = true;
  std::vector<Rule> rules;
  // action: route, sniff, hijack-dns, resolve, reject, route-options
  QString action;
  QString outbound;
  bool ipv4Only = false;  // resolve strategy
  QString text;           // as /connections reports it

  bool matches(const Metadata& m) const;
};

struct Inbound {
  QString type, tag, listen;
  quint16 port = 0;
};

struct Outbound {
  QString type, tag;  // direct, socks, block, wireguard
  QString server, username, password;
  quint16 port = 0;
};

struct Config {
  bool logDisabled = false;
  int logLevel = 2;  // trace 0 .. panic 6
  QString logOutput;
  bool logTimestamp = false;
  QList<Inbound> inbounds;
  QMap<QString, Outbound> outbounds;
  QString firstOutbound;
  std::vector<Rule> rules;
  QString final;
  bool clash = false;
  QString clashHost;
  quint16 clashPort = 0;
  QString clashSecret;
};

Config readConfig(const QByteArray& text);

}  // namespace standin
