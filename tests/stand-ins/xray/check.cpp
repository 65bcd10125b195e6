/*
 * Walks a parsed configuration and stops at the first thing to refuse, giving back its error
 * chain, or nothing when no check objects. The top-level sections are looked at in a fixed order,
 * then each inbound and outbound goes to its own checker, an outbound's stream settings before its
 * protocol settings. A failure travels as a thrown Refused: the levels that catch one put their
 * own context in front and throw again, and refusal turns the last one into its return value.
 * Checks therefore run in an order that decides which error is reported when there are several.
 */
#include "check.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

namespace xray_standin {

namespace {

// An error as Xray chains them: "<package>: <message>", wrapped outside-in with " > ".
struct Refused {
  // The text joined so far. A catcher builds a new Refused with its prefix in front and leaves
  // this one alone.
  std::string chain;
};
// Never returns, and the checks lean on that: code after a refused null or a wrong size may
// dereference or index without testing again.
[[noreturn]] void refuse(const std::string& chain) { throw Refused{chain}; }
// Only builds text, as removed does below; nothing is thrown until the result reaches refuse.
std::string conf(const std::string& text) { return "infra/conf: " + text; }
// errors.PrintRemovedFeatureError (common/errors/feature_errors.go).
std::string removed(const std::string& feature, const std::string& migrated) {
  return "common/errors: The feature " + feature + " has been removed and migrated to " + migrated +
         ". Please update your config(s) according to release note and documentation.";
}

// The character goes through unsigned char because std::tolower is undefined for negative values,
// which bytes above 127 can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Go's encoding/json matches keys to fields without regard to case; unknown keys are ignored.
const Json* field(const Json& obj, const std::string& key) {
  // Anything but an object has no fields, so callers may pass array elements or settings of the
  // wrong type without checking first. The returned pointer points into the configuration and
  // lasts only as long as that does.
  if (!obj.is_object()) return nullptr;
  // An exact match wins over one that differs in case. Failing that, the first caseless match in
  // document order is taken, since Json keeps its keys in order.
  if (const auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (lower(it.key()) == lower(key)) return &*it;
  return nullptr;
}
// A missing key, a null, a number and an empty string all come back as "", so checks built on this
// cannot tell them apart: an "id" of 5 is refused as an empty one.
std::string text(const Json& obj, const std::string& key) {
  const Json* v = field(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
// Unlike field, this counts an explicit null as absent. An empty string or object still counts as
// present.
bool present(const Json& obj, const std::string& key) {
  const Json* v = field(obj, key);
  return v && !v->is_null();
}

// True for an empty string as well, so callers that need digits must test the length themselves.
bool isHex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// Base64 without padding in the URL alphabet (base64.RawURLEncoding); the decoded length.
std::optional<size_t> rawUrlLength(const std::string& s) {
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '-' && c != '_') return std::nullopt;
  // Four characters carry three bytes, and a remainder of two or three carries one or two more. A
  // single left-over character holds only 6 bits, too few for a byte. For 43 characters: 43 / 4 *
  // 3 = 30, plus 3 - 1 = 2, gives 32.
  if (s.size() % 4 == 1) return std::nullopt;
  return s.size() / 4 * 3 + (s.size() % 4 == 0 ? 0 : s.size() % 4 - 1);
}

// transport/internet/tls/tls.go: PresetFingerprints, ModernFingerprints, OtherFingerprints.
bool knownFingerprint(const std::string& fp) {
  static const std::set<std::string> names = {
      "chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random", "randomized", "randomizednoalpn",
      "hellofirefox_120", "hellofirefox_148", "hellochrome_120", "hellochrome_131", "hellochrome_133", "helloios_13",
      "helloios_14", "helloedge_106", "hellosafari_26_3", "hello360_11_0", "helloqq_11_1", "hellogolang",
      "hellorandomized", "hellorandomizedalpn", "hellorandomizednoalpn", "hellofirefox_auto", "hellofirefox_55",
      "hellofirefox_56", "hellofirefox_63", "hellofirefox_65", "hellofirefox_99", "hellofirefox_102", "hellofirefox_105",
      "hellochrome_auto", "hellochrome_58", "hellochrome_62", "hellochrome_70", "hellochrome_72", "hellochrome_83",
      "hellochrome_87", "hellochrome_96", "hellochrome_100", "hellochrome_102", "hellochrome_106_shuffle",
      "helloios_auto", "helloios_11_1", "helloios_12_1", "helloandroid_11_okhttp", "helloedge_85", "helloedge_auto",
      "hellosafari_16_0", "hellosafari_auto", "hello360_auto", "hello360_7_5", "helloqq_auto", "hellochrome_100_psk",
      "hellochrome_112_psk_shuf", "hellochrome_114_padding_psk_shuf", "hellochrome_115_pq", "hellochrome_115_pq_psk",
      "hellochrome_120_pq"};
  // The table is in lower case, so callers lower the name first. An empty name passes, which makes
  // the setting optional.
  return fp.empty() || names.count(fp) > 0;
}

// common/uuid/uuid.go ParseString: 1 to 30 bytes become a UUIDv5; otherwise 32 to 36
// characters of hex groups.
void checkId(const std::string& id) {
  const auto bad = [&] { refuse("common/uuid: invalid UUID: " + id); };
  if (id.size() < 32 || id.size() > 36) {
    // A short name such as "alice" is accepted as it is; an empty one, 31 characters, or more than
    // 36 are refused.
    if (id.empty() || id.size() > 30) bad();
    return;
  }
  std::string rest = id;
  for (size_t group : {8, 4, 4, 4, 12}) {
    // One dash is optional before each group, so both the plain form of 32 digits and the usual
    // form with 4 dashes, 36 characters, pass. The size is tested before the digits so that a
    // short group is refused too.
    if (!rest.empty() && rest[0] == '-') rest.erase(0, 1);
    if (rest.size() < group || !isHex(rest.substr(0, group))) bad();
    rest.erase(0, group);
  }
}

// infra/conf/transport_internet.go TransportProtocol.Build; returns the protocol name.
std::string network(const std::string& raw) {
  // Folds the aliases into one name each, because checkStream compares with the result: "raw" must
  // arrive there as "tcp" and "xhttp" as "splithttp".
  const std::string n = lower(raw);
  if (n == "raw" || n == "tcp") return "tcp";
  if (n == "xhttp" || n == "splithttp") return "splithttp";
  if (n == "kcp" || n == "mkcp") return "mkcp";
  if (n == "grpc") return "grpc";
  if (n == "ws" || n == "websocket") return "websocket";
  if (n == "httpupgrade") return "httpupgrade";
  if (n == "hysteria") return "hysteria";
  if (n == "h2" || n == "h3" || n == "http")
    refuse(removed("HTTP transport (without header padding, etc.)", "XHTTP stream-one H2 & H3"));
  if (n == "quic") refuse(removed("QUIC transport (without web service, etc.)", "XHTTP stream-one H3"));
  refuse(conf("Config: unknown transport protocol: " + raw));
}

// infra/conf/transport_security.go TLSConfig.Build.
void checkTls(const Json& tls) {
  const auto wrap = [](const std::string& e) { refuse(conf("Failed to build TLS config.") + " > " + e); };
  const std::string fp = lower(text(tls, "fingerprint"));
  // "unsafe" is not in the table but is allowed for TLS; checkReality refuses it.
  if (fp != "unsafe" && !knownFingerprint(fp)) wrap(conf("unknown \"fingerprint\": " + fp));
  // Only a literal true is refused; false passes, and so does a value of another type.
  if (const Json* insecure = field(tls, "allowInsecure"); insecure && insecure->is_boolean() && insecure->get<bool>())
    wrap(removed("\"allowInsecure\"", "\"pinnedPeerCertSha256\"(pcs) and \"verifyPeerCertByName\"(vcn)"));
  const std::string pins = text(tls, "pinnedPeerCertSha256");
  size_t start = 0;
  // Takes the comma-separated pins one by one. Without a further comma, end is the string's size,
  // and start then moves one past it and ends the loop. For "a,b" start goes 0, 2, 4, and 4 is
  // beyond the size of 3.
  while (start <= pins.size() && !pins.empty()) {
    const size_t end = std::min(pins.find(',', start), pins.size());
    std::string v = pins.substr(start, end - start);
    v.erase(0, v.find_first_not_of(" \t"));
    v.erase(v.find_last_not_of(" \t") + 1);
    // Colons are dropped before counting, so a pin written as 32 colon-separated pairs, 95
    // characters, is also 64 digits, the 32 bytes of a SHA-256 hash. Error messages keep the text
    // as written.
    std::string hex = v;
    hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
    // An empty entry, such as one after a trailing comma, is skipped.
    if (!v.empty()) {
      if (!isHex(hex) || hex.size() % 2 != 0) wrap("encoding/hex: invalid byte in " + v);
      if (hex.size() != 64) wrap(conf("incorrect pinnedPeerCertSha256 length: " + v));
    }
    start = end + 1;
  }
}

// REALITYConfig.Build on the client side.
void checkReality(const Json& r) {
  const auto wrap = [](const std::string& e) { refuse(conf("Failed to build REALITY config.") + " > " + e); };
  const std::string fp = lower(text(r, "fingerprint"));
  // Must come before the table lookup: "hellogolang" is a known name and would pass there.
  if (fp == "unsafe" || fp == "hellogolang") wrap(conf("invalid \"fingerprint\": " + fp));
  if (!knownFingerprint(fp)) wrap(conf("unknown \"fingerprint\": " + fp));
  if (const Json* names = field(r, "serverNames"); names && names->is_array() && !names->empty())
    wrap(conf("non-empty \"serverNames\", please use \"serverName\" instead"));
  std::string key = text(r, "password");
  // "publicKey" is the fallback for "password"; when both are set, only "password" is checked.
  if (key.empty()) key = text(r, "publicKey");
  if (key.empty()) wrap(conf("empty \"password\""));
  // A key with characters outside the alphabet has no length at all, and that also compares
  // unequal to 32, so one test covers both cases. A valid key is 43 characters long.
  if (rawUrlLength(key) != 32u) wrap(conf("invalid \"password\": " + key));
  if (const Json* ids = field(r, "shortIds"); ids && ids->is_array() && !ids->empty())
    wrap(conf("non-empty \"shortIds\", please use \"shortId\" instead"));
  const std::string shortId = text(r, "shortId");
  // At most 16 hex digits, which is 8 bytes, and an even count. An empty value passes all these
  // tests.
  if (shortId.size() > 16) wrap(conf("too long \"shortId\": " + shortId));
  if (!isHex(shortId) || shortId.size() % 2 != 0) wrap(conf("invalid \"shortId\": " + shortId));
  const std::string verify = text(r, "mldsa65Verify");
  // 1952 bytes take 2603 characters: 650 whole groups give 1950, and the 3 left over give 2 more.
  if (!verify.empty() && rawUrlLength(verify) != 1952u) wrap(conf("invalid \"mldsa65Verify\": " + verify));
  const std::string spider = text(r, "spiderX");
  if (!spider.empty() && spider[0] != '/') wrap(conf("invalid \"spiderX\": " + spider));
}

// Looks at names only, in any case, so a "Host" with an empty value counts too. Settings that are
// not an object have no headers and give false, which is why checkStream may pass them without a
// type test.
bool hostHeader(const Json& settings) {
  const Json* headers = field(settings, "headers");
  if (!headers || !headers->is_object()) return false;
  for (auto it = headers->begin(); it != headers->end(); ++it)
    if (lower(it.key()) == "host") return true;
  return false;
}

// StreamConfig.Build.
void checkStream(const Json& s) {
  // Stays "tcp" when neither key names a transport, so REALITY is accepted for a stream that
  // leaves it out.
  std::string protocol = "tcp";
  const Json* method = field(s, "method");
  const Json* net = method ? method : field(s, "network");
  if (net && net->is_string()) protocol = network(net->get<std::string>());
  const std::string security = lower(text(s, "security"));
  if (security == "tls") {
    // TLS without its settings block is accepted, while REALITY below is refused without one.
    if (const Json* tls = field(s, "tlsSettings")) checkTls(*tls);
  } else if (security == "reality") {
    if (protocol != "tcp" && protocol != "splithttp" && protocol != "grpc")
      refuse(conf("REALITY only supports RAW, XHTTP and gRPC for now."));
    const Json* r = field(s, "realitySettings");
    if (!r || r->is_null()) refuse(conf("REALITY: Empty \"realitySettings\"."));
    checkReality(*r);
  } else if (security == "xtls") {
    refuse(removed("Legacy XTLS", "xtls-rprx-vision with TLS or REALITY"));
  } else if (!security.empty() && security != "none") {
    refuse(conf("Unknown security \"" + text(s, "security") + "\"."));
  }
  // The blocks from here on are checked whatever transport was chosen: a bad mode here is refused
  // even when the stream uses "tcp". The second spelling is read only when the first is missing.
  const Json* xhttp = field(s, "xhttpSettings");
  if (!xhttp) xhttp = field(s, "splithttpSettings");
  if (xhttp && xhttp->is_object()) {
    const auto wrap = [](const std::string& e) { refuse(conf("Failed to build XHTTP config.") + " > " + e); };
    const std::string mode = text(*xhttp, "mode");
    if (mode != "" && mode != "auto" && mode != "packet-up" && mode != "stream-up" && mode != "stream-one")
      wrap(conf("unsupported mode: " + mode));
    if (hostHeader(*xhttp)) wrap(conf("\"headers\" can't contain \"host\""));
  }
  if (const Json* kcp = field(s, "kcpSettings"); kcp && kcp->is_object()) {
    // A null passes, but an empty "seed" string is still present and is refused.
    if (present(*kcp, "header") || present(*kcp, "seed"))
      refuse(conf("Failed to build mKCP config.") + " > " +
             removed("mkcp header & seed", "finalmask/udp header-* & mkcp-original & mkcp-aes128gcm"));
  }
  if (const Json* up = field(s, "httpupgradeSettings"); up && hostHeader(*up))
    refuse(conf("Failed to build HTTPUpgrade config.") + " > " + conf("\"headers\" can't contain \"host\""));
  // transport_finalmask.go: the UDP masks by type; mkcp-legacy knows six disguise headers.
  if (const Json* fm = field(s, "finalmask"); fm && fm->is_object()) {
    if (const Json* udp = field(*fm, "udp"); udp && udp->is_array()) {
      static const std::set<std::string> types = {"header-custom", "mkcp-legacy", "noise", "salamander",
                                                  "sudoku", "xdns", "xicmp", "realm"};
      for (const Json& mask : *udp) {
        const std::string type = text(mask, "type");
        const auto wrap = [&type](const std::string& e) { refuse(conf("failed to build mask with type " + type) + " > " + e); };
        if (!types.count(lower(type))) wrap(conf("unknown config id: " + type));
        // For the other mask types only the name is checked, not their settings.
        if (lower(type) != "mkcp-legacy") continue;
        const Json* settings = field(mask, "settings");
        // Missing settings give an empty header, which is in the set below and passes.
        const std::string header = settings ? text(*settings, "header") : std::string();
        static const std::set<std::string> headers = {"", "dns", "dtls", "srtp", "utp", "wechat", "wireguard"};
        if (!headers.count(lower(header))) wrap(conf("invalid header " + header));
      }
    }
  }
  if (const Json* hy = field(s, "hysteriaSettings"); hy && hy->is_object()) {
    const Json* v = field(*hy, "version");
    // The value has to be the integer 2; the string "2" and the fraction 2.0 are refused.
    if (!v || !v->is_number_integer() || v->get<int>() != 2)
      refuse(conf("Failed to build Hysteria config.") + " > " + conf("version != 2"));
  }
}

// vless.go: one vnext entry with one user, a Vision flow or none, "none" or VLESS Encryption.
void checkVless(const Json& settings) {
  // Checks from the outside in, since each step needs the one before: the single server must exist
  // before its address and users are read, and the single user before the id, flow and encryption.
  const Json* vnext = field(settings, "vnext");
  if (!vnext || !vnext->is_array() || vnext->size() != 1)
    refuse(conf("VLESS settings: \"vnext\" should have one and only one member. Multiple endpoints in \"vnext\" should use "
                "multiple VLESS outbounds and routing balancer instead"));
  const Json& server = (*vnext)[0];
  if (text(server, "address").empty()) refuse(conf("VLESS vnext: \"address\" is not set"));
  const Json* users = field(server, "users");
  if (!users || !users->is_array() || users->size() != 1)
    refuse(conf("VLESS vnext: \"users\" should have one and only one member. Multiple members in \"users\" should use "
                "multiple VLESS outbounds and routing balancer instead"));
  const Json& user = (*users)[0];
  checkId(text(user, "id"));
  const std::string flow = text(user, "flow");
  if (!flow.empty() && flow != "xtls-rprx-vision" && flow != "xtls-rprx-vision-udp443")
    refuse(conf("VLESS users: \"flow\" doesn't support \"" + flow + "\" in this version"));
  const std::string encryption = text(user, "encryption");
  if (encryption.empty()) refuse(conf("VLESS users: please add/set \"encryption\":\"none\" for every user"));
  // Tests only that the value begins with this prefix; what follows it is not examined.
  if (encryption != "none" && encryption.rfind("mlkem768x25519plus.", 0) != 0)
    refuse(conf("VLESS users: unsupported \"encryption\": " + encryption));
}

// Unlike VLESS, several servers and several users are fine, and each user's id is checked. A
// server without a user list passes.
void checkVmess(const Json& settings) {
  const Json* vnext = field(settings, "vnext");
  if (!vnext || !vnext->is_array() || vnext->empty()) refuse(conf("0 VMess receiver configured"));
  for (const Json& server : *vnext)
    if (const Json* users = field(server, "users"); users && users->is_array())
      for (const Json& user : *users) checkId(text(user, "id"));
}

// shadowsocks.go cipherFromString and the 2022 list; "none"/"plain" are gone since v26.7.11.
void checkShadowsocks(const Json& settings) {
  static const std::set<std::string> ciphers = {
      "aes-128-gcm", "aead_aes_128_gcm", "aes-256-gcm", "aead_aes_256_gcm", "chacha20-poly1305",
      "aead_chacha20_poly1305", "chacha20-ietf-poly1305", "xchacha20-poly1305", "aead_xchacha20_poly1305",
      "xchacha20-ietf-poly1305"};
  static const std::set<std::string> ciphers2022 = {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
                                                    "2022-blake3-chacha20-poly1305"};
  const Json* servers = field(settings, "servers");
  if (!servers || !servers->is_array() || servers->size() != 1)
    refuse(conf("Shadowsocks settings: \"servers\" should have one and only one member. Multiple endpoints in \"servers\" "
                "should use multiple Shadowsocks outbounds and routing balancer instead"));
  const Json& s = (*servers)[0];
  const std::string method = text(s, "method");
  // The 2022 names must match exactly, the others in any case: "AES-128-GCM" passes,
  // "2022-BLAKE3-AES-128-GCM" does not.
  if (!ciphers2022.count(method) && !ciphers.count(lower(method))) refuse(conf("unknown cipher method: " + lower(method)));
  if (text(s, "password").empty()) refuse(conf("Shadowsocks password is not specified."));
}

void checkTrojan(const Json& settings) {
  const Json* servers = field(settings, "servers");
  if (!servers || !servers->is_array() || servers->empty()) refuse(conf("0 Trojan server configured."));
  // The flow is the only field examined here; an empty one counts as not set.
  for (const Json& s : *servers)
    if (!text(s, "flow").empty()) refuse(removed("Flow for Trojan", "VLESS"));
}

// Stream settings come first, so an outbound with a bad transport and a bad user id reports the
// transport.
void checkOutbound(const Json& o) {
  const std::string protocol = lower(text(o, "protocol"));
  if (const Json* stream = field(o, "streamSettings"); stream && stream->is_object()) {
    try {
      checkStream(*stream);
    } catch (const Refused& r) {
      refuse(conf("failed to build stream settings for outbound detour") + " > " + r.chain);
    }
  }
  // Stands in for missing settings, so that a checker still runs and refuses with its own message,
  // such as the one about "vnext". It is static because settings points at it.
  static const Json empty = Json::object();
  const Json* settings = field(o, "settings");
  if (!settings) settings = &empty;
  try {
    // A protocol not named here passes without a look at its settings.
    if (protocol == "vless") checkVless(*settings);
    else if (protocol == "vmess") checkVmess(*settings);
    else if (protocol == "shadowsocks") checkShadowsocks(*settings);
    else if (protocol == "trojan") checkTrojan(*settings);
  } catch (const Refused& r) {
    refuse(conf("failed to build outbound handler for protocol " + protocol) + " > " + r.chain);
  }
}

// Only the sniffing override list is checked. A missing block, or one of the wrong type, is let
// through, and so are list entries that are not strings.
void checkInbound(const Json& in) {
  const Json* sniffing = field(in, "sniffing");
  if (!sniffing || !sniffing->is_object()) return;
  const Json* overrides = field(*sniffing, "destOverride");
  if (!overrides || !overrides->is_array()) return;
  static const std::set<std::string> known = {"http", "tls", "https", "ssl", "quic", "fakedns", "fakedns+others"};
  for (const Json& p : *overrides)
    if (p.is_string() && !known.count(lower(p.get<std::string>())))
      refuse(conf("failed to build sniffing config") + " > " + conf("unknown protocol: " + p.get<std::string>()));
}

}  // namespace

std::optional<std::string> refusal(const Json& config) {
  try {
    if (!config.is_object()) refuse("infra/conf/serial: failed to decode config: not a JSON object");
    // An empty "transport" object is accepted; only one with content is refused.
    if (const Json* t = field(config, "transport"); t && t->is_object() && !t->empty())
      refuse(removed("Global transport config", "streamSettings in inbounds and outbounds"));
    if (present(config, "reverse")) refuse(removed("\"legacy reverse\"", "\"VLESS Reverse Proxy\""));
    // Each rule needs a non-empty string in one of the two tags. The tag is not matched against
    // the outbounds that exist.
    if (const Json* routing = field(config, "routing"); routing && routing->is_object())
      if (const Json* rules = field(*routing, "rules"); rules && rules->is_array())
        for (const Json& rule : *rules)
          if (text(rule, "outboundTag").empty() && text(rule, "balancerTag").empty())
            refuse(conf("failed to build routing configuration") + " > " + conf("invalid field rule") + " > " +
                   conf("neither outboundTag nor balancerTag is specified in routing rule"));
    if (const Json* ins = field(config, "inbounds"); ins && ins->is_array())
      for (const Json& in : *ins) {
        try {
          checkInbound(in);
        } catch (const Refused& r) {
          // The tag shows which entry failed; without one the message ends in "with tag ". The
          // prefix goes outside whatever checkInbound already joined.
          refuse(conf("failed to build inbound config with tag " + text(in, "tag")) + " > " + r.chain);
        }
      }
    if (const Json* outs = field(config, "outbounds"); outs && outs->is_array())
      for (const Json& o : *outs) {
        try {
          checkOutbound(o);
        } catch (const Refused& r) {
          // Outermost link for an outbound. A bad VLESS id in the outbound "proxy" reads: this
          // message with "proxy", then the handler message for vless, then the UUID error, joined
          // by " > ".
          refuse(conf("failed to build outbound config with tag " + text(o, "tag")) + " > " + r.chain);
        }
      }
  } catch (const Refused& r) {
    // The last catch, so a refusal reaches the caller as a value and not as an exception.
    return r.chain;
  }
  return std::nullopt;
}

}  // namespace xray_standin
