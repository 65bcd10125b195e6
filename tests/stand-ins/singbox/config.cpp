/*
 * Turns the JSON text of a sing-box configuration into a Config, or throws an error whose text is
 * modelled on sing-box's own. readConfig() is the entry: it parses the text, then one reader per
 * section fills the same Config. Their order matters, since outbound tags must be known before DNS
 * servers name them as detours, and both sets of tags before route rules use them. Rules are read
 * recursively and checked, and Rule::matches() later tests one against a connection's Metadata.
 * The first fault ends the reading, so the order of the checks also decides which error is
 * reported.
 */
#include "config.h"

#include <QSet>

namespace standin {

namespace {

using Keys = std::initializer_list<const char*>;

// There are two kinds of error. fail() is for values that do not decode or that name something not
// defined, and its text carries the path of the value. failBuild() is for values that decode but
// are refused when the part is built; for rules, the readers further out put the position in front
// through wrapBuild().
[[noreturn]] void fail(const QString& text) { throw ConfigError(text.toStdString()); }
[[noreturn]] void failBuild(const QString& text) { throw BuildError(text.toStdString()); }
// The same error, one wrapper further out (E.Cause in sing-box).
[[noreturn]] void wrapBuild(const QString& prefix, const BuildError& e) {
  // The prefixes pile up from the inside out. An empty domain in the first sub rule of the fourth
  // route rule ends as "initialize router: parse rule[3]: sub rule[0]: domain: empty item is not
  // allowed".
  throw BuildError((prefix + QStringLiteral(": ")).toStdString() + e.what());
}

// The value must already be known to be a string: for another type get() throws the JSON library's
// own error, not a ConfigError.
QString str(const Json& j) { return QString::fromStdString(j.get<std::string>()); }

// sing-box rejects unknown fields; so do we, so that a misspelt key shows up in tests.
void onlyKeys(const Json& obj, const QString& where, Keys keys) {
  // Callers lean on this check too: after it they look up keys in the value without testing again
  // that it is an object.
  if (!obj.is_object()) fail(where + QStringLiteral(": not an object"));
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool known = false;
    for (const char* k : keys) known = known || it.key() == k;
    if (!known)
      fail(where + QLatin1Char('.') + QString::fromStdString(it.key()) +
           QStringLiteral(": json: unknown field \"%1\"").arg(QString::fromStdString(it.key())));
  }
}

// Go decodes numbers into unsigned fields of a width: anything else is refused whole.
void unsignedField(const Json& obj, const char* key, const QString& where, int bits) {
  // An absent key passes; whether the field is needed is for the caller to say.
  const auto it = obj.find(key);
  if (it == obj.end()) return;
  const QString type = QStringLiteral("uint%1").arg(bits);
  const QString at = where + QLatin1Char('.') + QLatin1String(key);
  if (!it->is_number()) fail(at + QStringLiteral(": json: cannot unmarshal %1 into Go value of type %2").arg(QString::fromStdString(it->type_name()), type));
  // The callers use the widths 16 and 32, and any width but 16 gets the 32-bit limit. A double
  // holds both limits exactly, so the edges are sharp: with 16 bits 65535 passes and 65536 is
  // refused.
  const double max = bits == 16 ? 65535.0 : 4294967295.0;
  const double v = it->get<double>();
  // The integer test goes by how the number is written: 1500.0 is a floating-point value to the
  // JSON library and is refused just as 1.5 is.
  if (!it->is_number_integer() || v < 0 || v > max)
    fail(at + QStringLiteral(": json: cannot unmarshal number %1 into Go value of type %2").arg(QString::fromStdString(it->dump()), type));
}

// netip.ParsePrefix: an address of either family and a length it allows; a bare address is
// no prefix.
bool strictPrefix(const QString& text, QString* why) {
  const qsizetype slash = text.indexOf(QLatin1Char('/'));
  if (slash < 0) {
    *why = QStringLiteral("no '/'");
    return false;
  }
  static const QRegularExpression v4(QStringLiteral("^(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)(\\.(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)){3}$"));
  // No sign, blank or leading zero, and at most three digits, so toInt() below cannot overflow:
  // "08" fails the pattern, "999" fails the range test.
  static const QRegularExpression bits(QStringLiteral("^(0|[1-9]\\d{0,2})$"));
  const QString ip = text.left(slash), len = text.mid(slash + 1);
  const bool isV4 = v4.match(ip).hasMatch();
  // A zone, as in "fe80::1%eth0", is ruled out here because QHostAddress accepts one while a
  // prefix may not have it.
  const bool isV6 = !isV4 && ip.contains(QLatin1Char(':')) && !ip.contains(QLatin1Char('%')) &&
                    QHostAddress(ip).protocol() == QAbstractSocket::IPv6Protocol;
  if (!isV4 && !isV6) {
    *why = QStringLiteral("ParseAddr(\"%1\"): unable to parse IP").arg(ip);
    return false;
  }
  // The limit depends on the family found above: a length of 64 is refused after an IPv4 address
  // and accepted after an IPv6 one.
  if (!bits.match(len).hasMatch() || len.toInt() > (isV4 ? 32 : 128)) {
    *why = QStringLiteral("bad bits after slash: \"%1\"").arg(len);
    return false;
  }
  return true;
}

// Stops at the first bad entry and reports the reason strictPrefix() gave. An empty list passes,
// so callers that need at least one entry test for that themselves.
void prefixes(const QStringList& list, const QString& where) {
  for (const QString& p : list) {
    QString why;
    if (!strictPrefix(p, &why))
      fail(where + QStringLiteral(": (json: cannot unmarshal string into Go value of type netip.Prefix | netip.ParsePrefix(\"%1\"): %2)").arg(p, why));
  }
}

// base64.StdEncoding, padding required: the offset Go reports for the first fault.
std::optional<int> base64Fault(const QString& key) {
  for (qsizetype i = 0; i < key.size(); ++i) {
    const QChar c = key[i];
    const bool ok = (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                    (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('+') || c == QLatin1Char('/');
    if (ok) continue;
    // Padding counts only in the last two places of a text whose length is a multiple of four. An
    // "=" anywhere else falls through and is reported at its own index, like any other foreign
    // character.
    if (c == QLatin1Char('=') && i >= key.size() - 2 && key.size() % 4 == 0) return std::nullopt;
    return int(i);
  }
  // All characters are fine but the last group of four is incomplete, so the fault is where that
  // group starts: a 43-character key that lost its "=" gives 43 - 3 = 40. An empty key has no
  // fault, so a caller that needs a key must test for an empty one itself.
  if (key.size() % 4 != 0) return int(key.size() - key.size() % 4);
  return std::nullopt;
}

// required asks only that the key is present. A present "" passes and looks the same to the caller
// as an absent optional key, so where an empty text is wrong, as for tags in addOutbound(), the
// caller has to refuse it.
QString text(const Json& obj, const char* key, const QString& where, bool required = false) {
  const auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) fail(where + QStringLiteral(": missing %1").arg(QLatin1String(key)));
    return {};
  }
  if (!it->is_string()) fail(where + QStringLiteral(".%1: expected a string").arg(QLatin1String(key)));
  return str(*it);
}

bool flag(const Json& obj, const char* key, const QString& where) {
  const auto it = obj.find(key);
  if (it == obj.end()) return false;
  if (!it->is_boolean()) fail(where + QStringLiteral(".%1: expected a boolean").arg(QLatin1String(key)));
  return it->get<bool>();
}

// Gives 0 only for an absent optional port, since a 0 written in the configuration fails below.
quint16 portOf(const Json& obj, const char* key, const QString& where, bool required) {
  const auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) fail(where + QStringLiteral(": missing %1").arg(QLatin1String(key)));
    return 0;
  }
  // This has to come before the conversions: once it passes, the value is an integer from 0 to
  // 65535, so neither get() nor the cast to quint16 can lose anything.
  unsignedField(obj, key, where, 16);
  if (it->get<qint64>() < 1) fail(where + QStringLiteral(".%1: not a port").arg(QLatin1String(key)));
  return quint16(it->get<int>());
}

// sing-box's "listable": one string or a list of strings.
QStringList texts(const Json& obj, const char* key, const QString& where) {
  // An absent key and an empty list give the same empty result, which rules take as "no
  // condition". A single string, even an empty one, gives a list of one item.
  const auto it = obj.find(key);
  if (it == obj.end()) return {};
  QStringList out;
  if (it->is_string()) return {str(*it)};
  if (!it->is_array()) fail(where + QStringLiteral(".%1: expected a string or a list").arg(QLatin1String(key)));
  for (const Json& v : *it) {
    if (!v.is_string()) fail(where + QStringLiteral(".%1: expected strings").arg(QLatin1String(key)));
    out << str(v);
  }
  return out;
}

// One item reads as inbound=tun-in, two read as inbound=[tun-in mixed-in]. readMatch() calls this
// only for lists that are not empty.
QString listText(const char* key, const QStringList& items) {
  return QLatin1String(key) + (items.size() == 1 ? QLatin1Char('=') + items[0]
                                                 : QStringLiteral("=[") + items.join(QLatin1Char(' ')) + QLatin1Char(']'));
}

// The names a rule may carry as match items, for route and DNS rules alike. Being listed only gets
// a name past the unknown-field checks; what it does to the rule is settled in readMatch(). An
// item newly read there must be added here as well, or readTopRule() and readLogical() refuse it
// first.
constexpr Keys kMatchKeys = {
    "inbound", "ip_version", "network", "auth_user", "protocol", "client", "domain", "domain_suffix",
    "domain_keyword", "domain_regex", "source_ip_cidr", "source_ip_is_private", "ip_cidr", "ip_is_private",
    "source_port", "source_port_range", "port", "port_range", "process_name", "process_path",
    "process_path_regex", "package_name", "user", "user_id", "clash_mode", "network_type",
    "network_is_expensive", "network_is_constrained", "wifi_ssid", "wifi_bssid", "rule_set",
    "rule_set_ip_cidr_match_source", "rule_set_ip_cidr_accept_empty", "query_type", "invert"};

bool isMatchKey(const std::string& k) {
  for (const char* m : kMatchKeys)
    if (k == m) return true;
  return false;
}

// The match items of a default rule (shared by route and DNS rules).
void readMatch(const Json& j, Rule& r, const QString& where) {
  QStringList parts;
  // The names were already checked by readTopRule() or readLogical(), so from here on keys are
  // simply picked out. Each list left empty is a condition the rule does not have.
  r.inbound = texts(j, "inbound", where);
  r.protocol = texts(j, "protocol", where);
  r.network = texts(j, "network", where);
  r.processName = texts(j, "process_name", where);
  r.domain = texts(j, "domain", where);
  r.domainSuffix = texts(j, "domain_suffix", where);
  // route/rule/rule_item_domain.go NewDomainItem (since 1.11.9).
  if (r.domain.contains(QString())) failBuild(QStringLiteral("domain: empty item is not allowed"));
  // A null QString equals an empty one in Qt, so this finds a "" in the list. Left in, an empty
  // suffix would be compared with real names in Rule::matches().
  if (r.domainSuffix.contains(QString())) failBuild(QStringLiteral("domain_suffix: empty item is not allowed"));
  r.domainKeyword = texts(j, "domain_keyword", where);
  for (const QString& re : texts(j, "domain_regex", where)) {
    QRegularExpression rx(re);
    // Patterns are compiled once, at load, so that a bad one fails the configuration instead of
    // silently never matching later.
    if (!rx.isValid()) fail(where + QStringLiteral(".domain_regex: ") + rx.errorString());
    r.domainRegex << rx;
  }
  for (const QString& c : texts(j, "ip_cidr", where)) {
    const auto net = QHostAddress::parseSubnet(c.contains(QLatin1Char('/')) ? c : c + (c.contains(QLatin1Char(':')) ? QStringLiteral("/128") : QStringLiteral("/32")));
    if (net.first.isNull()) fail(where + QStringLiteral(".ip_cidr: bad prefix ") + c);
    r.ipCidr << net;
  }
  r.ipIsPrivate = flag(j, "ip_is_private", where);
  if (j.contains("port")) {
    const Json& p = j["port"];
    // A single number is wrapped into a list of one, so that both spellings, 443 and [80, 443], go
    // through the same loop.
    for (const Json& v : p.is_array() ? p : Json::array({p})) {
      if (!v.is_number_integer()) fail(where + QStringLiteral(".port: expected numbers"));
      r.port << quint16(v.get<int>());
    }
  }
  // Naming any rule set fails, because there are none to find: readRoute() refuses a configuration
  // that defines them.
  if (j.contains("rule_set")) fail(where + QStringLiteral(": rule-set not found: ") + texts(j, "rule_set", where).join(QLatin1Char(',')));
  r.invert = flag(j, "invert", where);
  // These items are accepted, but Rule::matches() has no test for them. One of them makes the
  // whole rule miss whatever its other items say; without the flag the item would be ignored and
  // the rule would catch too much.
  for (const char* k : {"process_path", "process_path_regex", "package_name", "user", "user_id", "auth_user",
                        "clash_mode", "wifi_ssid", "wifi_bssid", "client", "network_type", "source_ip_cidr",
                        "source_port", "source_port_range", "source_ip_is_private", "query_type"})
    if (j.contains(k)) r.unmatchable = true;
  // The wording sing-box uses in the rule column of /connections.
  if (!r.inbound.isEmpty()) parts << listText("inbound", r.inbound);
  if (!r.protocol.isEmpty()) parts << listText("protocol", r.protocol);
  if (!r.processName.isEmpty()) parts << listText("process_name", r.processName);
  if (!r.domain.isEmpty()) parts << listText("domain", r.domain);
  if (!r.domainSuffix.isEmpty()) parts << listText("domain_suffix", r.domainSuffix);
  if (!r.domainKeyword.isEmpty()) parts << listText("domain_keyword", r.domainKeyword);
  if (!r.domainRegex.isEmpty()) parts << QStringLiteral("domain_regex=...");
  // Long lists are shortened in the text: three prefixes read as "ip_cidr=[3 prefixes]", and
  // patterns and ports as "...". The text is for display, and matching uses the fields themselves.
  if (!r.ipCidr.isEmpty()) parts << QStringLiteral("ip_cidr=[%1 prefixes]").arg(r.ipCidr.size());
  if (r.ipIsPrivate) parts << QStringLiteral("ip_is_private=true");
  if (!r.port.isEmpty()) parts << QStringLiteral("port=...");
  if (r.invert) parts << QStringLiteral("invert=true");
  r.text = parts.join(QLatin1Char(' '));
}

// The tags a rule's action may refer to. For DNS rules only dnsServers is filled, since their
// actions name no outbound.
struct Tags {
  QSet<QString> outbounds, dnsServers;
};

// Declared ahead because readLogical() and readRule() call each other: a sub rule may itself be
// logical, to any depth.
Rule readRule(const Json& j, const QString& where, const Tags& tags, bool dns);

void readLogical(const Json& j, Rule& r, const QString& where, const Tags& tags, bool dns) {
  r.logical = true;
  const QString mode = text(j, "mode", where, true);
  if (mode != QLatin1String("and") && mode != QLatin1String("or")) fail(where + QStringLiteral(".mode: unknown mode ") + mode);
  r.modeAnd = mode == QLatin1String("and");
  r.invert = flag(j, "invert", where);
  const auto it = j.find("rules");
  // An empty list must not get through: in Rule::matches() an "and" over no rules would hit every
  // connection.
  if (it == j.end() || !it->is_array() || it->empty()) fail(where + QStringLiteral(": missing rules"));
  QStringList parts;
  for (size_t i = 0; i < it->size(); ++i) {
    const Json& sub = (*it)[i];
    const QString sw = where + QStringLiteral(".rules[%1]").arg(i);
    if (!sub.is_object()) fail(sw + QStringLiteral(": not an object"));
    // Sub rules carry conditions only. Action names such as "outbound" are missing from this check
    // on purpose, so that an action inside a sub rule is an unknown field and belongs on the
    // top-level rule.
    for (auto k = sub.begin(); k != sub.end(); ++k)
      if (!isMatchKey(k.key()) && k.key() != "type" && k.key() != "mode" && k.key() != "rules")
        fail(sw + QStringLiteral(": json: unknown field \"%1\"").arg(QString::fromStdString(k.key())));
    Rule s;
    try {
      s = readRule(sub, sw, tags, dns);
    } catch (const BuildError& e) {
      // Only build errors get the index put in front; the text of a ConfigError already holds the
      // full path through sw.
      wrapBuild(QStringLiteral("sub rule[%1]").arg(i), e);
    }
    parts << QLatin1Char('(') + s.text + QLatin1Char(')');
    r.rules.push_back(std::move(s));
  }
  // Each part stands in its own brackets, so nesting stays readable: two sub rules under "and"
  // give "logical((inbound=tun-in)&&(port=...))".
  r.text = QStringLiteral("logical(") + parts.join(r.modeAnd ? QStringLiteral("&&") : QStringLiteral("||")) + QLatin1Char(')');
}

// Reads the action fields of a top-level rule.
void readAction(const Json& j, Rule& r, const QString& where, const Tags& tags, bool dns) {
  r.action = text(j, "action", where);
  // A rule without an action is a route rule, and so it must name an outbound, or for DNS a
  // server, below.
  if (r.action.isEmpty()) r.action = QStringLiteral("route");
  const QStringList routeActions = {"route", "sniff", "hijack-dns", "resolve", "reject", "route-options"};
  const QStringList dnsActions = {"route", "reject", "route-options", "predefined"};
  // The two kinds of rule have different actions: "sniff" is refused in a DNS rule and
  // "predefined" in a route rule.
  if (!(dns ? dnsActions : routeActions).contains(r.action)) fail(where + QStringLiteral(": unknown rule action: ") + r.action);
  if (dns) {
    if (r.action == QLatin1String("route")) {
      const QString server = text(j, "server", where, true);
      if (!tags.dnsServers.contains(server)) fail(where + QStringLiteral(": DNS server not found: ") + server);
    }
    // DNS rules end here, before tags.outbounds is looked at, which is why readDns() can leave
    // that set empty.
    return;
  }
  if (r.action == QLatin1String("route")) {
    r.outbound = text(j, "outbound", where, true);
    if (!tags.outbounds.contains(r.outbound)) fail(where + QStringLiteral(": outbound not found: ") + r.outbound);
  } else if (j.contains("outbound")) {
    // readTopRule() let the name through because its list covers all actions together, so a field
    // that belongs to "route" alone has to be refused here.
    fail(where + QStringLiteral(": json: unknown field \"outbound\""));
  }
  // Both fields are optional for "resolve", but a server that is named must exist. Of the
  // strategies only ipv4_only is kept on the rule.
  if (r.action == QLatin1String("resolve")) {
    const QString server = text(j, "server", where);
    if (!server.isEmpty() && !tags.dnsServers.contains(server)) fail(where + QStringLiteral(": DNS server not found: ") + server);
    const QString strategy = text(j, "strategy", where);
    if (!strategy.isEmpty() && !QStringList{"prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"}.contains(strategy))
      fail(where + QStringLiteral(": unknown strategy ") + strategy);
    r.ipv4Only = strategy == QLatin1String("ipv4_only");
  }
}

// Reads just the conditions and their text. The action stays unset, as it should for sub rules;
// readTopRule() adds it through readAction().
Rule readRule(const Json& j, const QString& where, const Tags& tags, bool dns) {
  Rule r;
  const QString type = text(j, "type", where);
  if (type == QLatin1String("logical")) {
    readLogical(j, r, where, tags, dns);
  } else if (type.isEmpty() || type == QLatin1String("default")) {
    readMatch(j, r, where);
  } else {
    fail(where + QStringLiteral(": unknown rule type: ") + type);
  }
  return r;
}

// A top-level rule: its match items and its action, and nothing else.
Rule readTopRule(const Json& j, const QString& where, const Tags& tags, bool dns) {
  // This must come first, because value() on the next line throws the JSON library's own error for
  // anything but an object.
  if (!j.is_object()) fail(where + QStringLiteral(": not an object"));
  const bool logical = j.value("type", std::string()) == "logical";
  // The fields of all route actions in one list, so this check catches misspelt names but not a
  // field that belongs to another action.
  static const std::vector<std::string> routeAction = {"action", "outbound", "override_address", "override_port",
                                                       "network_strategy", "fallback_delay", "udp_disable_domain_unmapping",
                                                       "udp_connect", "udp_timeout", "tls_fragment", "method", "no_drop",
                                                       "sniffer", "timeout", "server", "strategy", "disable_cache",
                                                       "rewrite_ttl", "client_subnet"};
  static const std::vector<std::string> dnsAction = {"action", "server", "strategy", "disable_cache", "rewrite_ttl",
                                                     "client_subnet", "rcode", "answer", "ns", "extra"};
  const auto& actionKeys = dns ? dnsAction : routeAction;
  for (auto k = j.begin(); k != j.end(); ++k) {
    // A logical rule takes mode, rules and invert but no match items of its own; its conditions
    // sit in the sub rules. A default rule takes match items but neither mode nor rules. The
    // action names are open to both.
    const bool known = k.key() == "type" || (logical ? (k.key() == "mode" || k.key() == "rules" || k.key() == "invert")
                                                     : isMatchKey(k.key())) ||
                       std::find(actionKeys.begin(), actionKeys.end(), k.key()) != actionKeys.end();
    if (!known) fail(where + QStringLiteral(": json: unknown field \"%1\"").arg(QString::fromStdString(k.key())));
  }
  Rule r = readRule(j, where, tags, dns);
  readAction(j, r, where, tags, dns);
  // The action goes behind the conditions, as in "inbound=tun-in => route(direct)". A rule without
  // conditions has an empty text so far and gets no leading blank: "=> sniff".
  const QString action = r.action == QLatin1String("route") ? QStringLiteral("route(%1)").arg(r.outbound) : r.action;
  r.text = (r.text.isEmpty() ? QString() : r.text + QLatin1Char(' ')) + QStringLiteral("=> ") + action;
  return r;
}

void readLog(const Json& root, Config& c) {
  if (!root.contains("log")) return;
  const Json& log = root["log"];
  onlyKeys(log, QStringLiteral("log"), {"disabled", "level", "output", "timestamp"});
  c.logDisabled = flag(log, "disabled", QStringLiteral("log"));
  const QString level = text(log, "level", QStringLiteral("log"));
  const QStringList levels = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};
  if (!level.isEmpty() && !levels.contains(level)) fail(QStringLiteral("log.level: unknown level ") + level);
  // The level is kept as its index in the list above, so a higher number is more severe: "warn"
  // gives 3, and an absent level gives 2, which is "info".
  c.logLevel = level.isEmpty() ? 2 : int(levels.indexOf(level));
  c.logOutput = text(log, "output", QStringLiteral("log"));
  c.logTimestamp = flag(log, "timestamp", QStringLiteral("log"));
}

void readInbounds(const Json& root, Config& c, QSet<QString>& inboundTags) {
  const auto it = root.find("inbounds");
  if (it == root.end()) return;
  if (!it->is_array()) fail(QStringLiteral("inbounds: expected a list"));
  for (size_t i = 0; i < it->size(); ++i) {
    const Json& j = (*it)[i];
    const QString where = QStringLiteral("inbounds[%1]").arg(i);
    Inbound in;
    in.type = text(j, "type", where, true);
    in.tag = text(j, "tag", where);
    if (in.type == QLatin1String("mixed")) {
      onlyKeys(j, where, {"type", "tag", "listen", "listen_port", "tcp_fast_open", "tcp_multi_path", "udp_fragment",
                          "udp_timeout", "detour", "users", "set_system_proxy"});
      in.listen = text(j, "listen", where);
      // Without an address the inbound listens on all of them. The default has to be set before
      // the next check, which would refuse an empty text.
      if (in.listen.isEmpty()) in.listen = QStringLiteral("::");
      // Only literal addresses pass; a host name is not looked up.
      if (QHostAddress(in.listen).isNull()) fail(where + QStringLiteral(".listen: not an address: ") + in.listen);
      in.port = portOf(j, "listen_port", where, true);
      if (j.contains("users")) fail(where + QStringLiteral(": users are not served by the stand-in"));
    } else if (in.type == QLatin1String("tun")) {
      // The legacy fields still decode; building the inbound refuses them (protocol/tun/inbound.go).
      onlyKeys(j, where, {"type", "tag", "interface_name", "address", "mtu", "auto_route", "iproute2_table_index",
                          "iproute2_rule_index", "auto_redirect", "strict_route", "route_address", "route_exclude_address",
                          "include_interface", "exclude_interface", "include_uid", "exclude_uid", "include_package",
                          "exclude_package", "endpoint_independent_nat", "udp_timeout", "stack", "platform",
                          "inet4_address", "inet6_address", "inet4_route_address", "inet6_route_address",
                          "inet4_route_exclude_address", "inet6_route_exclude_address", "gso"});
      unsignedField(j, "mtu", where, 32);
      const QString build = QStringLiteral("initialize inbound[%1]: ").arg(i);
      // The old address fields are refused before "address" is asked for. Otherwise a
      // configuration with only inet4_address would be told that its address is missing, and not
      // that the field was removed.
      for (const char* legacy : {"inet4_address", "inet6_address", "inet4_route_address", "inet6_route_address",
                                 "inet4_route_exclude_address", "inet6_route_exclude_address"})
        if (j.contains(legacy))
          failBuild(build + QStringLiteral("legacy tun address fields are deprecated in sing-box 1.10.0 and removed in sing-box 1.12.0"));
      if (j.contains("gso"))
        failBuild(build + QStringLiteral("GSO option in tun is deprecated in sing-box 1.11.0 and removed in sing-box 1.12.0"));
      // From here the tun settings are checked and then dropped: of a tun inbound only its type
      // and tag reach the Config.
      const QStringList addresses = texts(j, "address", where);
      if (addresses.isEmpty()) fail(where + QStringLiteral(": missing address"));
      prefixes(addresses, where + QStringLiteral(".address"));
      const QString stack = text(j, "stack", where);
      if (!stack.isEmpty() && !QStringList{"system", "gvisor", "mixed"}.contains(stack))
        fail(where + QStringLiteral(".stack: unknown stack ") + stack);
    } else {
      fail(where + QStringLiteral(": unknown inbound type: ") + in.type);
    }
    // Only named inbounds must be unique; any number may go without a tag.
    if (!in.tag.isEmpty() && inboundTags.contains(in.tag)) fail(where + QStringLiteral(": duplicate inbound tag: ") + in.tag);
    inboundTags.insert(in.tag);
    c.inbounds << in;
  }
}

// Outbounds and endpoints share one set of tags, so that a rule, a detour or route.final can name
// either without saying which it is.
void addOutbound(Config& c, Outbound o, const QString& where) {
  if (o.tag.isEmpty()) fail(where + QStringLiteral(": missing tag"));
  if (c.outbounds.contains(o.tag)) fail(where + QStringLiteral(": duplicate outbound/endpoint tag: ") + o.tag);
  // The first one read is remembered apart, since it becomes the default route in readRoute().
  // Outbounds are read before endpoints, so an endpoint is first only when there are no outbounds.
  if (c.firstOutbound.isEmpty()) c.firstOutbound = o.tag;
  c.outbounds.insert(o.tag, o);
}

void readOutbounds(const Json& root, Config& c) {
  if (const auto it = root.find("outbounds"); it != root.end()) {
    if (!it->is_array()) fail(QStringLiteral("outbounds: expected a list"));
    for (size_t i = 0; i < it->size(); ++i) {
      const Json& j = (*it)[i];
      const QString where = QStringLiteral("outbounds[%1]").arg(i);
      Outbound o;
      o.type = text(j, "type", where, true);
      o.tag = text(j, "tag", where);
      if (o.type == QLatin1String("direct")) {
        onlyKeys(j, where, {"type", "tag", "detour", "bind_interface", "routing_mark", "connect_timeout", "tcp_fast_open",
                            "domain_resolver", "network_strategy", "fallback_delay"});
      } else if (o.type == QLatin1String("block")) {
        onlyKeys(j, where, {"type", "tag"});
      } else if (o.type == QLatin1String("socks")) {
        onlyKeys(j, where, {"type", "tag", "server", "server_port", "version", "username", "password", "network",
                            "udp_over_tcp", "detour", "connect_timeout", "domain_resolver"});
        o.server = text(j, "server", where, true);
        o.port = portOf(j, "server_port", where, true);
        const QString version = text(j, "version", where);
        if (!version.isEmpty() && !QStringList{"4", "4a", "5"}.contains(version))
          fail(where + QStringLiteral(".version: unknown socks version ") + version);
        if (version == QLatin1String("4") || version == QLatin1String("4a"))
          fail(where + QStringLiteral(": the stand-in speaks SOCKS5 only"));
        o.username = text(j, "username", where);
        o.password = text(j, "password", where);
      } else if (o.type == QLatin1String("wireguard")) {
        // Only a stub is registered since 1.13: its options are empty, so any field is unknown.
        onlyKeys(j, where, {"type", "tag"});
        failBuild(QStringLiteral("initialize outbound[%1]: WireGuard outbound is deprecated in sing-box 1.11.0 and removed in "
                                 "sing-box 1.13.0, use WireGuard endpoint instead").arg(i));
      } else {
        fail(where + QStringLiteral(": unknown outbound type: ") + o.type);
      }
      addOutbound(c, o, where);
    }
  }
  if (const auto it = root.find("endpoints"); it != root.end()) {
    if (!it->is_array()) fail(QStringLiteral("endpoints: expected a list"));
    for (size_t i = 0; i < it->size(); ++i) {
      const Json& j = (*it)[i];
      const QString where = QStringLiteral("endpoints[%1]").arg(i);
      Outbound o;
      o.type = text(j, "type", where, true);
      o.tag = text(j, "tag", where);
      if (o.type != QLatin1String("wireguard")) fail(where + QStringLiteral(": unknown endpoint type: ") + o.type);
      onlyKeys(j, where, {"type", "tag", "system", "name", "mtu", "address", "private_key", "listen_port", "peers",
                          "udp_timeout", "workers", "detour", "domain_resolver"});
      unsignedField(j, "mtu", where, 32);
      unsignedField(j, "listen_port", where, 16);
      const QStringList addresses = texts(j, "address", where);
      if (addresses.isEmpty()) fail(where + QStringLiteral(": missing address"));
      prefixes(addresses, where + QStringLiteral(".address"));
      // What transport/wireguard/endpoint.go refuses once decoded.
      const QString build = QStringLiteral("initialize endpoint[%1]: ").arg(i);
      const QString key = text(j, "private_key", where);
      // Tested before the decoding check, which finds nothing wrong with an empty key.
      if (key.isEmpty()) failBuild(build + QStringLiteral("missing private key"));
      if (const auto at = base64Fault(key))
        failBuild(build + QStringLiteral("decode private key: illegal base64 data at input byte %1").arg(*at));
      const auto peers = j.find("peers");
      // An absent list, another type and an empty list are all reported as missing, so the loop
      // below runs at least once and sets the server and port.
      if (peers == j.end() || !peers->is_array() || peers->empty()) fail(where + QStringLiteral(": missing peers"));
      for (size_t p = 0; p < peers->size(); ++p) {
        const Json& peer = (*peers)[p];
        const QString pw = where + QStringLiteral(".peers[%1]").arg(p);
        onlyKeys(peer, pw, {"address", "port", "public_key", "pre_shared_key", "allowed_ips",
                            "persistent_keepalive_interval", "reserved"});
        unsignedField(peer, "persistent_keepalive_interval", pw, 16);
        o.server = text(peer, "address", pw, true);
        o.port = portOf(peer, "port", pw, true);
        const QStringList allowed = texts(peer, "allowed_ips", pw);
        prefixes(allowed, pw + QStringLiteral(".allowed_ips"));
        if (const auto at = base64Fault(text(peer, "public_key", pw)))
          failBuild(build + QStringLiteral("decode public key for peer %1: illegal base64 data at input byte %2").arg(p).arg(*at));
        // The key is optional: when absent it reads as an empty text, in which base64Fault() finds
        // no fault.
        if (const auto at = base64Fault(text(peer, "pre_shared_key", pw)))
          failBuild(build + QStringLiteral("decode pre shared key for peer %1: illegal base64 data at input byte %2").arg(p).arg(*at));
        if (allowed.isEmpty()) failBuild(build + QStringLiteral("missing allowed ips for peer %1").arg(p));
        if (const auto r = peer.find("reserved"); r != peer.end() && r->is_array() && !r->empty() && r->size() != 3)
          failBuild(build + QStringLiteral("invalid reserved value for peer %1, required 3 bytes, got 3").arg(p));
      }
      addOutbound(c, o, where);
    }
  }
  // With neither outbounds nor endpoints there is an implied "direct". This comes after both lists
  // so that a lone endpoint is not joined by it, and it ensures that firstOutbound is set when
  // readRoute() takes it as the default.
  if (c.outbounds.isEmpty()) {
    Outbound direct;
    direct.type = direct.tag = QStringLiteral("direct");
    addOutbound(c, direct, QStringLiteral("outbounds"));
  }
}

// Checks the section and returns the server tags, which readRoute() needs; nothing else of it is
// kept. Without a "dns" section the set is empty, so any DNS server the route names is then
// reported as not found. Needs the outbounds already read, for the detours.
QSet<QString> readDns(const Json& root, const Config& c) {
  QSet<QString> servers;
  if (!root.contains("dns")) return servers;
  const Json& dns = root["dns"];
  onlyKeys(dns, QStringLiteral("dns"), {"servers", "rules", "final", "strategy", "disable_cache", "disable_expire",
                                        "independent_cache", "cache_capacity", "reverse_mapping", "client_subnet"});
  if (const auto it = dns.find("servers"); it != dns.end()) {
    if (!it->is_array()) fail(QStringLiteral("dns.servers: expected a list"));
    for (size_t i = 0; i < it->size(); ++i) {
      const Json& s = (*it)[i];
      const QString where = QStringLiteral("dns.servers[%1]").arg(i);
      onlyKeys(s, where, {"type", "tag", "server", "server_port", "detour", "domain_resolver", "path", "headers", "tls",
                          "prefer_go", "address", "address_resolver", "address_strategy", "strategy", "client_subnet"});
      // The old format is known by an address without a type. It must be caught before the type is
      // required below, or it would be reported as a missing type. For the same reason onlyKeys()
      // above still lists the old field names.
      if (!s.contains("type") && s.contains("address"))
        throw DeprecatedError(
            "ERROR[0000] legacy DNS servers is deprecated in sing-box 1.12.0 and will be removed in sing-box 1.14.0, "
            "checkout documentation for migration: https://sing-box.sagernet.org/migration/#migrate-to-new-dns-server-formats\n"
            "FATAL[0000] to continuing using this feature, set environment variable ENABLE_DEPRECATED_LEGACY_DNS_SERVERS=true");
      const QString type = text(s, "type", where, true);
      if (!QStringList{"local", "hosts", "tcp", "udp", "tls", "quic", "https", "h3", "dhcp", "fakeip"}.contains(type))
        fail(where + QStringLiteral(": unknown DNS server type: ") + type);
      const QString tag = text(s, "tag", where, true);
      if (servers.contains(tag)) fail(where + QStringLiteral(": duplicate DNS server tag: ") + tag);
      // These types talk to a remote server and need its address; "local", "hosts", "dhcp" and
      // "fakeip" pass without one.
      if (QStringList{"tcp", "udp", "tls", "quic", "https", "h3"}.contains(type) && text(s, "server", where).isEmpty())
        fail(where + QStringLiteral(": missing server"));
      const QString detour = text(s, "detour", where);
      if (!detour.isEmpty() && !c.outbounds.contains(detour)) fail(where + QStringLiteral(": outbound not found: ") + detour);
      servers.insert(tag);
    }
  }
  const QString strategy = text(dns, "strategy", QStringLiteral("dns"));
  if (!strategy.isEmpty() && !QStringList{"prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"}.contains(strategy))
    fail(QStringLiteral("dns.strategy: unknown strategy ") + strategy);
  Tags tags;
  tags.dnsServers = servers;
  if (const auto it = dns.find("rules"); it != dns.end()) {
    if (!it->is_array()) fail(QStringLiteral("dns.rules: expected a list"));
    for (size_t i = 0; i < it->size(); ++i) {
      try {
        // The rule that comes back is dropped: DNS rules are read only so that their faults show.
        readTopRule((*it)[i], QStringLiteral("dns.rules[%1]").arg(i), tags, true);
      } catch (const BuildError& e) {
        wrapBuild(QStringLiteral("initialize dns router: parse dns rule[%1]").arg(i), e);
      }
    }
  }
  const QString final = text(dns, "final", QStringLiteral("dns"));
  if (!final.isEmpty() && !servers.contains(final)) fail(QStringLiteral("dns.final: DNS server not found: ") + final);
  return servers;
}

void readRoute(const Json& root, Config& c, const QSet<QString>& dnsServers) {
  Tags tags;
  tags.dnsServers = dnsServers;
  for (auto it = c.outbounds.begin(); it != c.outbounds.end(); ++it) tags.outbounds.insert(it.key());
  // Set before the early return, so that a configuration without a "route" section still sends its
  // connections somewhere. A route.final further down replaces it.
  c.final = c.firstOutbound;
  if (!root.contains("route")) return;
  const Json& route = root["route"];
  onlyKeys(route, QStringLiteral("route"), {"rules", "rule_set", "final", "auto_detect_interface", "override_android_vpn",
                                            "default_interface", "default_mark", "default_domain_resolver",
                                            "default_network_strategy", "find_process"});
  if (route.contains("rule_set")) fail(QStringLiteral("route.rule_set: rule sets are not served by the stand-in"));
  // The resolver may be a plain tag or an object with a "server"; either way the tag must be one
  // that readDns() returned.
  if (const auto it = route.find("default_domain_resolver"); it != route.end()) {
    const QString server = it->is_object() ? text(*it, "server", QStringLiteral("route.default_domain_resolver"), true)
                                           : text(route, "default_domain_resolver", QStringLiteral("route"));
    if (!dnsServers.contains(server)) fail(QStringLiteral("route.default_domain_resolver: DNS server not found: ") + server);
  }
  if (const auto it = route.find("rules"); it != route.end()) {
    if (!it->is_array()) fail(QStringLiteral("route.rules: expected a list"));
    for (size_t i = 0; i < it->size(); ++i) {
      try {
        // Rules are kept in the order of the file, and an index in an error text is the position
        // there, counted from 0.
        c.rules.push_back(readTopRule((*it)[i], QStringLiteral("route.rules[%1]").arg(i), tags, false));
      } catch (const BuildError& e) {
        wrapBuild(QStringLiteral("initialize router: parse rule[%1]").arg(i), e);
      }
    }
  }
  const QString final = text(route, "final", QStringLiteral("route"));
  if (!final.isEmpty()) {
    if (!c.outbounds.contains(final)) fail(QStringLiteral("route.final: outbound not found: ") + final);
    c.final = final;
  }
}

void readExperimental(const Json& root, Config& c) {
  if (!root.contains("experimental")) return;
  const Json& ex = root["experimental"];
  onlyKeys(ex, QStringLiteral("experimental"), {"clash_api", "cache_file", "v2ray_api"});
  if (ex.contains("v2ray_api")) fail(QStringLiteral("experimental.v2ray_api: not served by the stand-in"));
  if (!ex.contains("clash_api")) return;
  const Json& api = ex["clash_api"];
  const QString where = QStringLiteral("experimental.clash_api");
  onlyKeys(api, where, {"external_controller", "external_ui", "external_ui_download_url", "external_ui_download_detour",
                        "secret", "default_mode", "access_control_allow_origin", "access_control_allow_private_network"});
  const QString controller = text(api, "external_controller", where);
  if (controller.isEmpty()) return;  // sing-box leaves the API off without an address
  // The last colon splits off the port, because an IPv6 host has colons of its own: "[::1]:9090"
  // is cut at index 5 into "[::1]" and 9090.
  const qsizetype colon = controller.lastIndexOf(QLatin1Char(':'));
  bool ok = false;
  // With no colon, or with nothing in front of it as in ":9090", ok stays false and the address is
  // refused below.
  const int port = colon > 0 ? controller.mid(colon + 1).toInt(&ok) : 0;
  QString host = controller.left(colon);
  // The brackets only set an IPv6 host apart from the port. They come off because QHostAddress
  // takes the bare "::1".
  if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
  if (!ok || port < 1 || port > 65535 || QHostAddress(host).isNull())
    fail(where + QStringLiteral(".external_controller: bad address ") + controller);
  // Set only after all the checks of the address, so clash being true means that host and port are
  // usable.
  c.clash = true;
  c.clashHost = host;
  c.clashPort = quint16(port);
  c.clashSecret = text(api, "secret", where);
}

bool privateAddress(const QHostAddress& a) {
  static const char* nets[] = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16",
                               "100.64.0.0/10", "0.0.0.0/8", "224.0.0.0/4", "255.255.255.255/32", "::1/128",
                               "fc00::/7", "fe80::/10", "ff00::/8", "::/128"};
  for (const char* n : nets)
    if (a.isInSubnet(QHostAddress::parseSubnet(QLatin1String(n)))) return true;
  return false;
}

}  // namespace

// Different kinds of item must all fit, while within one list a single fitting entry is enough.
// Each test can only turn hit to false, so the order of the tests does not matter. A rule without
// any item hits every connection.
bool Rule::matches(const Metadata& m) const {
  bool hit;
  if (logical) {
    // "and" starts as true and one miss turns it off; "or" starts as false and one hit turns it
    // on. Sub rules apply their own invert before their result counts here.
    hit = modeAnd;
    for (const Rule& r : rules) {
      const bool h = r.matches(m);
      if (modeAnd && !h) hit = false;
      if (!modeAnd && h) hit = true;
    }
  } else if (unmatchable) {
    hit = false;
  } else {
    hit = true;
    if (!inbound.isEmpty() && !inbound.contains(m.inbound)) hit = false;
    if (!protocol.isEmpty() && !protocol.contains(m.protocol)) hit = false;
    // Each connection is taken as TCP: a network list without "tcp" misses, and one with both
    // "tcp" and "udp" fits.
    if (!network.isEmpty() && !network.contains(QStringLiteral("tcp"))) hit = false;
    // As sing-box: the file name of the process's executable, as the system gives its path.
    if (!processName.isEmpty() && !processName.contains(m.processPath.section(QLatin1Char('/'), -1))) hit = false;
    if (!port.isEmpty() && !port.contains(m.port)) hit = false;
    // Destination items match together: any of them is enough. Address items see only a
    // destination address or what a resolve rule found, never a name.
    const bool hasDest = !domain.isEmpty() || !domainSuffix.isEmpty() || !domainKeyword.isEmpty() ||
                         !domainRegex.isEmpty() || !ipCidr.isEmpty() || ipIsPrivate;
    // dest starts as false, so a connection with neither a name nor an address misses a rule that
    // has destination items. A rule without such items skips this block and does not care about
    // the destination.
    if (hasDest) {
      bool dest = false;
      // A name sniffed from an address connection routes like a requested name.
      const QString d = (m.domain.isEmpty() ? m.sniffed : m.domain).toLower();
      // Without a name the domain items are left out altogether; a pattern such as ".*" would
      // otherwise match the empty text.
      if (!d.isEmpty()) {
        for (const QString& x : domain) dest = dest || d == x.toLower();
        for (QString x : domainSuffix) {
          x = x.toLower();
          if (x.startsWith(QLatin1Char('.'))) dest = dest || d.endsWith(x);
          else dest = dest || d == x || d.endsWith(QLatin1Char('.') + x);
        }
        for (const QString& x : domainKeyword) dest = dest || d.contains(x.toLower());
        // The name was put in lower case above but the pattern is used as written, so capital
        // letters in a pattern do not match unless it turns case off itself.
        for (const auto& rx : domainRegex) dest = dest || rx.match(d).hasMatch();
      }
      // One address inside one prefix is enough, even if the other addresses of the name lie
      // elsewhere.
      for (const QHostAddress& a : m.addresses) {
        for (const auto& net : ipCidr) dest = dest || a.isInSubnet(net);
        if (ipIsPrivate) dest = dest || privateAddress(a);
      }
      if (!dest) hit = false;
    }
  }
  // Inversion comes last and covers the whole result, including that of logical and unmatchable
  // rules: with invert a rule for port 443 hits every port but 443.
  return invert ? !hit : hit;
}

// Tells whether the rule needs to know the connection's process, looking through sub rules at any
// depth. Only process_name counts: a rule with process_path is unmatchable, so it never looks at
// the process.
bool Rule::usesProcess() const {
  if (!processName.isEmpty()) return true;
  for (const Rule& r : rules)
    if (r.usesProcess()) return true;
  return false;
}

Config readConfig(const QByteArray& bytes) {
  Json root;
  try {
    // The end is passed explicitly, so the length comes from the byte array. A syntax error is
    // caught and thrown again as a ConfigError, so callers do not meet the JSON library's own
    // exception for it.
    root = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
  } catch (const std::exception& e) {
    fail(QStringLiteral("decode config: ") + QString::fromUtf8(e.what()));
  }
  // Valid JSON that is not an object, such as a list, is refused here too, so the section readers
  // can count on an object.
  onlyKeys(root, QStringLiteral("options"),
           {"$schema", "log", "dns", "ntp", "certificate", "endpoints", "inbounds", "outbounds", "route", "experimental"});
  Config c;
  readLog(root, c);
  QSet<QString> inboundTags;
  readInbounds(root, c, inboundTags);
  // From here each reader uses what the ones before it found: readDns() looks up detours among
  // these outbounds, and readRoute() needs the outbounds, firstOutbound and the DNS server tags.
  // Moving one up would make valid references fail as not found.
  readOutbounds(root, c);
  const QSet<QString> dnsServers = readDns(root, c);
  readRoute(root, c, dnsServers);
  readExperimental(root, c);
  return c;
}

}  // namespace standin
