/*
 * Turns links, WireGuard files and site addresses from the command line into printed
 * configurations, fields or names. The entries are marked as not changing state, so they run
 * without the write lock. A wrong number or shape of arguments ends in kUsage with the synopsis.
 * Input that a parser rejects by throwing is caught in config() and wg() and ends in kFailed,
 * while domain() and brand() get an empty optional for it and report that themselves.
 */
#include "config_commands.h"

#include "kit/files.h"
#include "engine/configs.h"
#include "engine/webapps.h"
#include "engine/wireguard.h"

namespace kestro::cli {

namespace {

// A wireguard:// link, or the path of a .conf file.
WgConfig readWg(const QString& arg) {
  // The prefix is matched with its case; any other text is taken as a file path.
  if (arg.startsWith(QLatin1String("wireguard://"))) return WgConfig::parseLink(arg);
  const auto text = decodeUtf8Strict(readFileLimited(arg, 1 << 20));
  // Text that does not decode becomes an exception naming the file, so the parser is only given
  // decoded text.
  if (!text) throw WgFormatError(QStringLiteral("%1 is not UTF-8 text").arg(arg));
  return WgConfig::parse(*text);
}

// Called from the catch blocks for std::exception; anything else thrown passes on to main(), which
// prints it and also exits with kFailed.
int failWith(const std::exception& e) {
  err(QString::fromUtf8(e.what()));
  return kFailed;
}

QCoro::Task<int> config(const QStringList& argsIn) {
  const Command& cmd = command(QStringLiteral("config"));
  // A copy, because takeFirst() shortens the list: the first word picks the kind, and what is left
  // are that kind's own arguments.
  QStringList args = argsIn;
  if (args.isEmpty()) co_return usageError(cmd, QStringLiteral("name a configuration: xray, ping or singbox"));
  const QString kind = args.takeFirst();
  try {
    if (kind == QLatin1String("xray")) {
      if (args.size() != 1) co_return usageError(cmd, QStringLiteral("xray takes one link"));
      out(configs::xrayConfig(parseLink(args[0])));
      co_return kOk;
    }
    if (kind == QLatin1String("ping")) {
      if (args.isEmpty()) co_return usageError(cmd, QStringLiteral("ping takes one or more links"));
      QList<ParsedLink> links;
      // The links are all parsed before anything is printed, so one that throws leaves stdout
      // empty rather than with half a result.
      for (const QString& a : args) links << parseLink(a);
      out(configs::pingConfig(links));
      co_return kOk;
    }
    if (kind == QLatin1String("singbox")) {
      bool tun = false;
      std::optional<WgConfig> wg;
      configs::SingboxOptions o;
      // Runs by index because an option with a value uses up two arguments. With "--wg-ip A
      // --tun", i is 0 at the option, ++i reads A at 1, and the loop's own step moves on to
      // "--tun" at 2.
      for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("--tun")) {
          tun = true;
          continue;
        }
        static const QStringList valued = {QStringLiteral("--wg"),     QStringLiteral("--wg-ip"),
                                           QStringLiteral("--bypass"), QStringLiteral("--host"),
                                           QStringLiteral("--secret"), QStringLiteral("--clash-port"),
                                           QStringLiteral("--log-file")};
        // Tested before the missing value, so a mistyped option in last place is reported as
        // unknown and not as lacking a value.
        if (!valued.contains(a)) co_return usageError(cmd, QStringLiteral("unknown option \"%1\"").arg(a));
        if (i + 1 >= args.size()) co_return usageError(cmd, QStringLiteral("%1 needs a value").arg(a));
        const QString v = args[++i];
        // A repeated --bypass or --host adds to its list; the other options keep the last value
        // given.
        if (a == QLatin1String("--wg")) wg = readWg(v);
        else if (a == QLatin1String("--wg-ip")) o.wgIp = v;
        else if (a == QLatin1String("--bypass")) o.bypass << v;
        else if (a == QLatin1String("--host")) o.serverHosts << v;
        else if (a == QLatin1String("--secret")) o.secret = v;
        else if (a == QLatin1String("--log-file")) o.logFile = v;
        else {
          // Only --clash-port gets here: six of the seven names in valued have a branch above. A
          // name added to valued needs a branch of its own too, or its value would be read as a
          // port.
          bool ok = false;
          const int port = v.toInt(&ok);
          // A text that is no number leaves ok false; 0 and 65536 are numbers but outside the port
          // range, and are refused as well.
          if (!ok || port < 1 || port > 65535) co_return usageError(cmd, QStringLiteral("bad --clash-port \"%1\"").arg(v));
          o.clashPort = port;
        }
      }
      // True when exactly one of the two was given. It stands after the loop so that they may come
      // in either order.
      if (o.secret.has_value() != o.clashPort.has_value())
        co_return usageError(cmd, QStringLiteral("--secret and --clash-port go together"));
      o.bypass.removeDuplicates();  // the bypass list is a set
      out(toJsonText(configs::singboxConfig(tun, wg, o)));
      co_return kOk;
    }
  } catch (const std::exception& e) {
    co_return failWith(e);
  }
  // Each branch above returns on all its paths, so this is reached only when the kind matched none
  // of them.
  co_return usageError(cmd, QStringLiteral("unknown configuration \"%1\"").arg(kind));
}

QCoro::Task<int> wg(const QStringList& args) {
  if (args.size() != 1) co_return usageError(command(QStringLiteral("wg")), QStringLiteral("takes one file or link"));
  try {
    const WgConfig c = readWg(args[0]);
    // A copy of the parsed fields, to which the results of dnsServer() and endpoint() are added
    // under their own keys.
    Json j = c.fields();
    j["dnsServer"] = toStd(c.dnsServer());
    j["endpoint"] = c.endpoint();
    out(toJsonText(j));
    co_return kOk;
  } catch (const std::exception& e) {
    co_return failWith(e);
  }
}

QCoro::Task<int> domain(const QStringList& args) {
  if (args.size() != 1) co_return usageError(command(QStringLiteral("domain")), QStringLiteral("takes one text"));
  const auto d = webapps::cleanDomain(args[0]);
  // The argument count was right and only its content was not, hence kFailed without the synopsis.
  if (!d) {
    err(QStringLiteral("\"%1\" is not a site address").arg(args[0]));
    co_return kFailed;
  }
  out(*d);
  co_return kOk;
}

QCoro::Task<int> brand(const QStringList& args) {
  if (args.size() != 1) co_return usageError(command(QStringLiteral("brand")), QStringLiteral("takes one domain"));
  const auto b = webapps::brandOf(args[0]);
  if (!b) {
    err(QStringLiteral("\"%1\" has no brand keyword").arg(args[0]));
    co_return kFailed;
  }
  out(*b);
  co_return kOk;
}

}  // namespace

// The names must equal those the handlers pass to command(), which aborts the process on a name
// that is not in the table.
std::vector<Command> configCommands() {
  return {
      {QStringLiteral("config"),
       QStringLiteral("xray LINK | ping LINK… | singbox [--tun] [--wg CONF|LINK] [--wg-ip ADDR] [--bypass ENTRY]… "
                      "[--host HOST]… [--secret S --clash-port N] [--log-file PATH]"),
       QStringLiteral("print a core configuration (compact JSON)"), false, config},
      {QStringLiteral("wg"), QStringLiteral("CONF|LINK"),
       QStringLiteral("print a parsed WireGuard configuration and its endpoint"), false, wg},
      {QStringLiteral("domain"), QStringLiteral("TEXT"), QStringLiteral("print the clean domain of a site address"),
       false, domain},
      {QStringLiteral("brand"), QStringLiteral("DOMAIN"), QStringLiteral("print the brand keyword of a domain"), false,
       brand},
  };
}

}  // namespace kestro::cli
