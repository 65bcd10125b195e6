/*
 * Compares a JSON configuration with a fixed tree of allowed shapes and throws Refused at the
 * first mismatch. Small factories such as text(), integer() and object() return closures, and
 * configCheck() nests these into one tree that is built on first use and then shared. On the way
 * down the checks extend the place string, so an error names the exact spot. depthWithin() stands
 * apart: it reads raw text, so nesting can be bounded before a parser sees it.
 */
#include "engine/tun_config_check.h"

#include <QHostAddress>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/cores.h"

namespace kestro::tuncheck {

namespace {

// A check of one value at a place ("route.rules[3].outbound"). The checks follow the shape
// below, never the input, so their own nesting is bounded by this file.
using Check = std::function<void(const Json&, const std::string&)>;

[[noreturn]] void refuse(const std::string& at, const std::string& why) {
  throw Refused(QString::fromStdString((at.empty() ? std::string("config") : at) + ": " + why));
}

// The root's place is empty, so its keys get no leading dot: "dns" at the root, then "dns.final"
// one level down.
std::string child(const std::string& at, const std::string& key) { return at.empty() ? key : at + "." + key; }

// Changes ASCII letters only and ignores the locale; the bytes of other UTF-8 characters stay as
// they are.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

Check text(std::size_t maxLength = 256) {
  return [maxLength](const Json& j, const std::string& at) {
    if (!j.is_string()) refuse(at, "expected text");
    // The limit counts UTF-8 bytes, not characters, so text outside ASCII reaches it sooner.
    if (j.get_ref<const std::string&>().size() > maxLength) refuse(at, "too long");
  };
}

Check oneOf(std::set<std::string> allowed) {
  return [allowed = std::move(allowed)](const Json& j, const std::string& at) {
    if (!j.is_string() || !allowed.count(j.get<std::string>())) refuse(at, "not an allowed value");
  };
}

Check exactly(Json value) {
  return [value = std::move(value)](const Json& j, const std::string& at) {
    // Compares JSON values, type included: exactly("5") takes the text "5" and refuses the number
    // 5.
    if (j != value) refuse(at, "must be " + value.dump());
  };
}

Check boolean() {
  return [](const Json& j, const std::string& at) {
    if (!j.is_boolean()) refuse(at, "expected true or false");
  };
}

Check integer(std::int64_t lo, std::int64_t hi) {
  return [lo, hi](const Json& j, const std::string& at) {
    if (!j.is_number_integer()) refuse(at, "expected a whole number");
    // A number above the signed 64-bit range turns negative here: 18446744073709551615 becomes -1.
    // It is still refused, because the lower bounds used in this file are 0 or more; a negative
    // lower bound would need a test of its own.
    const std::int64_t v = j.get<std::int64_t>();
    if (v < lo || v > hi) refuse(at, "out of range");
  };
}

Check listOf(Check item, std::size_t maxItems = 10'000) {
  return [item = std::move(item), maxItems](const Json& j, const std::string& at) {
    if (!j.is_array()) refuse(at, "expected a list");
    // Tested before the loop, so an oversized list is refused without checking its entries.
    if (j.size() > maxItems) refuse(at, "too many entries");
    for (std::size_t i = 0; i < j.size(); ++i) item(j[i], at + "[" + std::to_string(i) + "]");
  };
}

Check texts(std::size_t maxItems = 10'000) { return listOf(text(), maxItems); }

// A network block ("10.0.0.0/8", "fdfe::1/126").
Check cidr() {
  return [](const Json& j, const std::string& at) {
    // Has to come first: on a value that is not text, get<std::string>() would throw the JSON
    // library's own error instead of Refused.
    text(64)(j, at);
    // Text that cannot be read as a block comes back as a null address with length -1.
    const auto [address, length] = QHostAddress::parseSubnet(QString::fromStdString(j.get<std::string>()));
    if (address.isNull() || length < 0) refuse(at, "expected an address block");
  };
}

Check ipAddress() {
  return [](const Json& j, const std::string& at) {
    text(64)(j, at);
    // Nothing is looked up: a host name leaves the address null and is refused.
    if (QHostAddress(QString::fromStdString(j.get<std::string>())).isNull()) refuse(at, "expected an IP address");
  };
}

// key is a bare pointer, so it must be a string literal: the closures holding these fields end up
// in a static and outlive the code that builds them.
struct Field {
  const char* key;
  Check check;
  bool required = false;
};

// An object with exactly these keys (the required ones present, no others).
Check object(std::vector<Field> fields) {
  return [fields = std::move(fields)](const Json& j, const std::string& at) {
    if (!j.is_object()) refuse(at, "expected an object");
    for (const auto& [key, value] : j.items()) {
      const Field* field = nullptr;
      for (const Field& f : fields)
        if (key == f.key) field = &f;
      // The key is refused in both cases; the loop only chooses the message. "Final" inside
      // "route" gives: route.Final: differs from "final" in letter case.
      if (!field) {
        // sing-box matches field names without regard to letter case: "Output" is "output".
        for (const Field& f : fields)
          if (lower(key) == lower(f.key)) refuse(child(at, key), "differs from \"" + std::string(f.key) + "\" in letter case");
        refuse(child(at, key), "not allowed");
      }
      // The value is examined only once its key is known. This call is also where the check goes
      // one level deeper.
      field->check(value, child(at, key));
    }
    // Runs after the key loop, so when an unknown key and a missing one occur together, the
    // unknown one is reported.
    for (const Field& f : fields)
      if (f.required && !j.contains(f.key)) refuse(child(at, f.key), "missing");
  };
}

// Objects whose allowed keys depend on their "type".
Check byType(std::map<std::string, Check> kinds) {
  return [kinds = std::move(kinds)](const Json& j, const std::string& at) {
    if (!j.is_object()) refuse(at, "expected an object");
    const auto type = j.find("type");
    // A "type" that is not text is reported as missing too; the test also keeps get<std::string>()
    // below from throwing.
    if (type == j.end() || !type->is_string()) refuse(child(at, "type"), "missing");
    const auto kind = kinds.find(type->get<std::string>());
    if (kind == kinds.end()) refuse(child(at, "type"), "not an allowed kind");
    // The chosen check gets the whole object, "type" included, so the shape of each kind has to
    // list "type" among its own fields.
    kind->second(j, at);
  };
}

Check tag() { return text(64); }

// The tree is built once, on the first call; the language makes that first initialisation
// thread-safe. Later calls only read it.
const Check& configCheck() {
  static const Check check = [] {
    // Route and DNS rules: the matchers the app writes.
    std::vector<Field> matchers = {
        {"process_name", texts()}, {"domain", texts()},  {"domain_suffix", texts()},
        {"domain_keyword", texts()}, {"ip_cidr", listOf(cidr(), 20'000)}, {"ip_is_private", boolean()},
        {"protocol", oneOf({"dns"})},
    };
    std::vector<Field> inner = matchers;
    // Made from the matchers alone, so a rule inside a logical rule can carry neither an action
    // nor "rules" of its own. Nesting ends there.
    const Check plainRule = object(inner);

    std::vector<Field> routeRule = matchers;
    routeRule.push_back({"action", oneOf({"route", "sniff", "hijack-dns", "resolve"})});
    routeRule.push_back({"outbound", tag()});
    routeRule.push_back({"server", tag()});
    routeRule.push_back({"strategy", oneOf({"ipv4_only", "ipv6_only", "prefer_ipv4", "prefer_ipv6"})});
    routeRule.push_back({"type", oneOf({"logical"})});
    routeRule.push_back({"mode", oneOf({"and", "or"})});
    routeRule.push_back({"rules", listOf(plainRule, 16)});

    std::vector<Field> dnsRule = matchers;
    dnsRule.push_back({"server", tag()});

    const Check dnsServer = object({{"type", oneOf({"udp", "tcp"}), true},
                                    {"tag", tag(), true},
                                    {"server", ipAddress(), true},
                                    {"detour", tag()}});
    const Check dns = object({{"servers", listOf(dnsServer, 8)},
                              {"rules", listOf(object(dnsRule), 64)},
                              {"final", tag()},
                              {"strategy", oneOf({"ipv4_only", "ipv6_only", "prefer_ipv4", "prefer_ipv6"})}});

    const Check tun = object({{"type", exactly("tun"), true},
                              {"tag", tag()},
                              {"interface_name", text(15)},
                              {"address", listOf(cidr(), 4)},
                              {"mtu", integer(576, 65535)},
                              {"auto_route", boolean()},
                              {"strict_route", boolean()},
                              {"stack", oneOf({"mixed", "system", "gvisor"})}});
    const Check inbounds = [tun](const Json& j, const std::string& at) {
      // listOf() sets only an upper limit, so the count is tested here. It also guarantees that
      // j[0] exists.
      if (!j.is_array() || j.size() != 1) refuse(at, "expected exactly one TUN inbound");
      tun(j[0], at + "[0]");
    };

    // The local Xray's SOCKS inbound is the only server a SOCKS outbound may lead to.
    const Check socks = object({{"type", exactly("socks"), true},
                                {"tag", tag()},
                                {"server", exactly("127.0.0.1"), true},
                                {"server_port", exactly(int(cores::kXraySocksPort)), true},
                                {"version", exactly("5")}});
    const Check outbounds = listOf(byType({{"socks", socks},
                                           {"direct", object({{"type", exactly("direct"), true}, {"tag", tag()}})},
                                           {"block", object({{"type", exactly("block"), true}, {"tag", tag()}})}}),
                                   8);

    const Check peer = object({{"address", text(), true},
                               {"port", integer(1, 65535), true},
                               {"public_key", text(64), true},
                               {"pre_shared_key", text(64)},
                               {"allowed_ips", listOf(cidr(), 64)},
                               {"persistent_keepalive_interval", integer(0, 65535)}});
    const Check wireguard = object({{"type", exactly("wireguard"), true},
                                    {"tag", tag()},
                                    {"system", exactly(false)},
                                    {"mtu", integer(576, 65535)},
                                    {"address", listOf(cidr(), 16)},
                                    {"private_key", text(64), true},
                                    {"peers", listOf(peer, 1), true}});

    const Check route = object({{"auto_detect_interface", boolean()},
                                {"default_domain_resolver", tag()},
                                {"rules", listOf(object(routeRule), 64)},
                                {"final", tag()}});

    const Check log = object({{"level", oneOf({"trace", "debug", "info", "warn", "error", "fatal", "panic"})},
                              {"timestamp", boolean()}});

    // The service serves the clash API itself; a client's may only say the same: loopback and a secret.
    const Check clashApi = [](const Json& j, const std::string& at) {
      // Must run before the lines below: indexing a const Json with a key it lacks is undefined
      // behaviour, and this makes sure both keys exist and hold text.
      object({{"external_controller", text(32), true}, {"secret", text(), true}})(j, at);
      const std::string controller = j["external_controller"].get<std::string>();
      if (controller.rfind("127.0.0.1:", 0) != 0) refuse(child(at, "external_controller"), "must be on 127.0.0.1");
      // text() sets no minimum length, so an empty secret gets this far and has to be caught here.
      if (j["secret"].get<std::string>().empty()) refuse(child(at, "secret"), "missing");
    };
    const Check experimental = object({{"clash_api", clashApi}});

    // Only "inbounds" is required: {} is refused with "inbounds: missing", while a configuration
    // holding nothing but a valid TUN inbound passes.
    return object({{"log", log},
                   {"dns", dns},
                   {"inbounds", inbounds, true},
                   {"outbounds", outbounds},
                   {"endpoints", listOf(wireguard, 1)},
                   {"route", route},
                   {"experimental", experimental}});
  }();
  return check;
}

}  // namespace

bool depthWithin(const QByteArray& text, int maxDepth) {
  int depth = 0;
  bool inString = false, escaped = false;
  // Going byte by byte is sound for UTF-8, because quotes, backslashes and brackets never occur
  // inside a multi-byte character.
  for (const char c : text) {
    // Brackets inside a string do not count. In "a\"[" the backslash sets escaped, the quote after
    // it is skipped and the string stays open, so the bracket is ignored.
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With maxDepth 2, [[1]] passes and [[[ stops at its third bracket.
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The guard above keeps the count from falling below 0; otherwise a run of stray closers
      // would let later openers nest deeper than maxDepth.
      --depth;
    }
  }
  // Says nothing about whether the JSON is valid: unclosed brackets and strings pass as well.
  return true;
}

void check(const Json& config) { configCheck()(config, {}); }

}  // namespace kestro::tuncheck
