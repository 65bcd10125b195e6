// Parses 10,000 mixed share links and builds their Xray configurations, then builds sing-box
// configurations with the Iranian sites and 200 bypass entries. Prints the time per item.
#include <QElapsedTimer>
#include <QStringList>
#include <cstdio>

#include "engine/configs.h"

using namespace kestro;

namespace {

// Cycles through the six templates and gives each link a number from 1 to 250: i = 0 takes the
// first template with 1, i = 250 the fifth, again with 1. Link i + 750 equals link i, because 750
// is the smallest multiple of both 6 and 250, so a list of 10,000 holds repeats.
QStringList mixedLinks(int n) {
  const QString id = QStringLiteral("b831381d-6324-4d53-ad4f-8cda48b30811");
  const QString vmess = QStringLiteral("vmess://") +
                        QString::fromLatin1(QByteArray(R"({"v":"2","ps":"vm","add":"m.example.com","port":"443","id":")" +
                                                       id.toLatin1() +
                                                       R"(","aid":"0","scy":"auto","net":"ws","type":"none","host":"cdn.example.com","path":"/vm","tls":"tls","sni":"cdn.example.com"})")
                                                .toBase64());
  const QStringList templates = {
      QStringLiteral("vless://%1@203.0.113.%2:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.microsoft.com"
                     "&fp=chrome&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=6ba85179e30d4fc2&type=tcp#%F0%9F%87%A9%F0%9F%87%AA%20DE")
          .arg(id),
      QStringLiteral("vless://%1@[2001:db8::%2]:8443?type=ws&path=%2Fws&host=cdn.example.com&security=tls#ws").arg(id),
      vmess,
      QStringLiteral("trojan://secret@t%2.example.com:443?type=grpc&serviceName=svc&security=tls#trojan"),
      QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzc3dvcmQ@s%2.example.com:8388#ss"),
      QStringLiteral("hysteria2://auth@hy%2.example.com:8443/?sni=x.example.com&obfs=salamander&obfs-password=pw#hy"),
  };
  QStringList out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    QString t = templates[i % templates.size()];
    // The vmess link is finished Base64 with no %2 in it, so it is added as it stands; arg() on
    // text without a marker logs a warning. i % 250 + 1 stays within 1 to 250, which keeps the
    // last octet of 203.0.113.x valid.
    out << (t.contains(QStringLiteral("%2")) ? t.arg(i % 250 + 1) : t);
  }
  return out;
}

}  // namespace

int main() {
  const int n = 10'000;
  const QStringList links = mixedLinks(n);
  QElapsedTimer t;
  t.start();
  qsizetype bytes = 0;
  // The links are built before the clock starts, so only parsing and building are timed.
  for (const QString& l : links) bytes += configs::xrayConfig(parseLink(l)).size();
  const double perLink = double(t.nsecsElapsed()) / 1000.0 / n;
  std::printf("parse + xrayConfig: %d links, %.1f us per link (%lld bytes written)\n", n, perLink, (long long)bytes);

  configs::SingboxOptions o;
  o.bypass << QStringLiteral("iran:sites");
  // The remainder spreads the entries over three kinds: 67 programs, 67 sites and 66 web apps.
  // With iran:sites the list holds 201.
  for (int i = 0; i < 200; ++i) {
    switch (i % 3) {
      case 0: o.bypass << QStringLiteral("Program%1.exe").arg(i); break;
      case 1: o.bypass << QStringLiteral("site:site%1.example.com").arg(i); break;
      default: o.bypass << QStringLiteral("webapp:abcdefghijklmnopabcdefghijklmnop:app%1.service.co.uk").arg(i);
    }
  }
  for (int i = 0; i < 50; ++i) o.serverHosts << QStringLiteral("server%1.example.net").arg(i);
  const int rounds = 50;
  t.restart();
  qsizetype sbBytes = 0;
  // Even rounds pass true and odd rounds false, 25 of each, so the printed time and size are means
  // over both variants. Writing the JSON bytes is timed, filling the options is not.
  for (int i = 0; i < rounds; ++i) sbBytes += qsizetype(toJsonBytes(configs::singboxConfig(i % 2 == 0, std::nullopt, o)).size());
  const double perConfig = double(t.nsecsElapsed()) / 1e6 / rounds;
  std::printf("singboxConfig with iran:sites and 200 bypass entries: %.2f ms per configuration (%lld bytes each)\n",
              perConfig, (long long)(sbBytes / rounds));
  return 0;
}
