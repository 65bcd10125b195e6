// Import speed and memory: the largest imports the bounds allow (10,000 servers, 16 MiB per
// item, 64 MiB per archive, 16 MiB stored) and the load of a full store that every later
// command pays. Each case runs in a process of its own, so its peak resident memory is its
// own: printed as the peak and as what the import added to the process before it.
// Goal: under 300 ms for 10,000 links; memory a small multiple of what is imported.
//   import_bench              every case
//   import_bench CASE         one case (the names printed in the first column)
#include <malloc.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "net.h"
#include "support/http_test_server.h"
#include "support/zip_writer.h"
#include "test_support.h"
#include "kit/keys.h"
#include "local_services.h"

using namespace kestro;
using LS = LocalServices;

namespace {

const QString kId = QStringLiteral("b831381d-6324-4d53-ad4f-8cda48b30811");

// Deals the five protocols out in turn, so 10,000 links hold 2,000 of each, every one with its own
// host. For i = 255 the host is s255.example.com and the name ends in ks_0000ff, the number in hex
// padded to six digits.
QString link(int i) {
  const QString host = QStringLiteral("s%1.example.com").arg(i);
  const QString name = QStringLiteral("Server%20%1%20%F0%9F%91%A4%20ks_%2").arg(i).arg(i, 6, 16, QLatin1Char('0'));
  switch (i % 5) {
    case 0:
      // Host and name go in through one arg() call, which replaces all markers in a single pass.
      // The name holds escapes such as %20 and %91, which a further chained arg() could take for
      // markers.
      return QStringLiteral("vless://%1@%2:443?encryption=none&security=tls&sni=%2&type=ws&path=/ws#%3").arg(kId, host, name);
    case 1: {
      // The port is a string here, and the name is plain text without percent escapes, because it
      // travels inside the JSON and not in a URL fragment.
      const Json body = {{"v", "2"}, {"ps", toStd(QStringLiteral("vm %1").arg(i))}, {"add", toStd(host)}, {"port", "443"},
                         {"id", toStd(kId)}, {"net", "tcp"}, {"tls", "tls"}};
      return QStringLiteral("vmess://") + QString::fromLatin1(QByteArray::fromStdString(body.dump()).toBase64());
    }
    case 2:
      return QStringLiteral("trojan://secret%1@%2:443?sni=%2#%3").arg(i).arg(host, name);
    case 3:
      return QStringLiteral("ss://%1@%2:8388#%3")
          .arg(QString::fromLatin1(QByteArray("chacha20-ietf-poly1305:pw").toBase64()), host, name);
    default:
      return QStringLiteral("hysteria2://pw@%1:443?sni=%1#%2").arg(host, name);
  }
}

// About 700 bytes: 10,000 of them stored (each link is kept twice) come close to the 16 MiB
// the store takes.
QString longLink(int i) {
  const QString host = QStringLiteral("s%1.example.com").arg(i);
  const QString path = QStringLiteral("/") + QString(560, QLatin1Char('p'));
  return QStringLiteral("vless://%1@%2:443?encryption=none&security=tls&sni=%2&type=ws&host=%2&path=%3#Server%20%4")
      .arg(kId, host, path)
      .arg(i);
}

QString wg(int i) {
  return QStringLiteral("[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.%1.%2.%3/32\n"
                        "DNS = 1.1.1.1\n\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                        "Endpoint = wg%4.example.com:51820\nAllowedIPs = 0.0.0.0/0\n")
      .arg(i / 62500 + 1)
      .arg(i / 250 % 250)
      .arg(i % 250 + 1)
      .arg(i);
}

QByteArray joined(int count, QString (*make)(int)) {
  QStringList links;
  for (int i = 0; i < count; ++i) links << make(i);
  return links.join(QLatin1Char('\n')).toUtf8();
}

// As many short links as fit in a Base64 body of 16 MiB (the most one item may be): the
// import is refused for its server count, after reading all of it.
QByteArray fullBodyOfShortLinks(int* count) {
  QByteArray text;
  const qint64 room = LS::kMaxItemBytes / 4 * 3 - 64;
  int i = 0;
  for (;; ++i) {
    const QByteArray l = QStringLiteral("trojan://pw%1@s%1.example.com:443#S%1\n").arg(i).toUtf8();
    if (text.size() + l.size() > room) break;
    text += l;
  }
  *count = i;
  return text.toBase64();
}

qint64 statusKb(const char* field) {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith(field)) return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
  return 0;
}

// The peak resident memory starts again from what is resident now, once the heap has given
// back what preparing the input freed (else the import would reuse it unseen).
void resetPeak() {
  malloc_trim(0);
  QFile f(QStringLiteral("/proc/self/clear_refs"));
  if (f.open(QIODevice::WriteOnly)) f.write("5");
}

struct Outcome {
  int servers = 0;
  QString refused;  // the import's error, when it was refused
};

// Runs an import `rounds` times on an empty list; prints the result, min and median ms, the
// peak memory and what the import added to it, beside the floor: the input and the stored
// list, which the import cannot do without (the memory store keeps the list as the QString
// it is handed).
void measure(const char* what, const QString& input, qint64 inputBytes, int rounds, const std::function<int(LS&)>& importOnce) {
  std::vector<double> ms;
  Outcome outcome;
  qint64 stored = 0;
  resetPeak();
  const qint64 before = statusKb("VmRSS:");
  for (int i = 0; i < rounds; ++i) {
    MemorySecureStore store;
    // Nothing listens on port 9: subscriptions go directly.
    LS local({.secure = store, .net = {.plainProxy = ProxyChoice::thenDirect(QStringLiteral("127.0.0.1"), 9)}});
    QElapsedTimer t;
    t.start();
    try {
      outcome = {importOnce(local), {}};
    } catch (const KestroError& e) {
      outcome = {0, e.message()};
    }
    ms.push_back(double(t.nsecsElapsed()) / 1e6);
    stored = 0;
    for (const QString& v : store.values()) stored += v.size() * qint64(sizeof(QChar));
  }
  const qint64 peak = statusKb("VmHWM:");
  std::sort(ms.begin(), ms.end());
  const QString result = outcome.refused.isEmpty() ? QStringLiteral("%1 servers").arg(outcome.servers)
                                                   : QStringLiteral("refused: %1").arg(outcome.refused.left(24));
  std::printf("%-14s %-34s %-34s median %7.1f ms (min %7.1f)  peak %4lld MiB, import +%4lld MiB (floor %3lld MiB)\n", what,
              qPrintable(input), qPrintable(result), ms[ms.size() / 2], ms.front(), peak / 1024, (peak - before) / 1024,
              (inputBytes + stored) >> 20);
}

QString mib(qint64 bytes) { return QString::number(double(bytes) / double(1 << 20), 'f', 1) + QStringLiteral(" MiB"); }

int servedCount(LS& local) { return int(local.items().back()->at("servers").size()); }

// Serves body at /sub on 127.0.0.1 and imports that URL.
void measureSubscription(const char* what, const QByteArray& body, const QString& input, int rounds) {
  test::TestServer server([&body](std::shared_ptr<test::TestConn> c, test::TestRequest) -> QCoro::Task<> {
    c->respond(200, body);
    co_return;
  });
  const QString url = server.origin() + QStringLiteral("/sub");
  measure(what, input, body.size(), rounds, [&](LS& local) {
    runSync(local.importText(url));
    return servedCount(local);
  });
}

void measureZip(const char* what, const QByteArray& zip, const QString& input, int rounds) {
  measure(what, input, zip.size(), rounds, [&](LS& local) { return runSync(local.importBytes(QStringLiteral("national.zip"), zip)).second; });
}

const std::vector<std::pair<const char*, std::function<void()>>>& cases() {
  static const std::vector<std::pair<const char*, std::function<void()>>> all = {
      {"paste-text",
       [] {
         const QString text = QString::fromUtf8(joined(10'000, link));
         measure("paste-text", QStringLiteral("10,000 links, ") + mib(text.toUtf8().size()), text.size() * 2, 5,
                 [&](LS& local) {
                   runSync(local.importText(text));
                   return servedCount(local);
                 });
       }},
      {"paste-base64",
       [] {
         const QString text = QString::fromLatin1(joined(10'000, link).toBase64());
         measure("paste-base64", QStringLiteral("10,000 links, ") + mib(text.size()) + QStringLiteral(" B64"), text.size() * 2, 5,
                 [&](LS& local) {
                   runSync(local.importText(text));
                   return servedCount(local);
                 });
       }},
      {"sub-10k",
       [] {
         const QByteArray body = joined(10'000, link).toBase64();
         measureSubscription("sub-10k", body, QStringLiteral("10,000 links, ") + mib(body.size()) + QStringLiteral(" B64"), 5);
       }},
      {"sub-largest",
       [] {
         const QByteArray body = joined(10'000, longLink).toBase64();
         measureSubscription("sub-largest", body, QStringLiteral("10,000 long links, ") + mib(body.size()) + QStringLiteral(" B64"),
                             3);
       }},
      {"sub-16mib",
       [] {
         int count = 0;
         const QByteArray body = fullBodyOfShortLinks(&count);
         measureSubscription("sub-16mib", body, QStringLiteral("%1 links, ").arg(count) + mib(body.size()) + QStringLiteral(" B64"),
                             3);
       }},
      {"zip-wg-500",
       [] {
         QList<QPair<QString, QByteArray>> entries;
         for (int i = 0; i < 500; ++i) entries.append({QStringLiteral("wg/server-%1.conf").arg(i), wg(i).toUtf8()});
         const QByteArray zip = test::makeZip(entries);
         measureZip("zip-wg-500", zip, QStringLiteral("500 .conf, ") + mib(zip.size()), 5);
       }},
      {"zip-wg-10k",
       [] {
         QList<QPair<QString, QByteArray>> entries;
         for (int i = 0; i < 10'000; ++i) entries.append({QStringLiteral("wg/server-%1.conf").arg(i), wg(i).toUtf8()});
         const QByteArray zip = test::makeZip(entries);
         measureZip("zip-wg-10k", zip, QStringLiteral("10,000 .conf, ") + mib(zip.size()), 3);
       }},
      {"zip-text-64mib",
       [] {
         // Four text files of just under 16 MiB each: everything an archive may unpack to.
         QByteArray big;
         for (int i = 0;; ++i) {
           const QByteArray l = QStringLiteral("trojan://pw%1@s%1.example.com:443#S%1\n").arg(i).toUtf8();
           if (big.size() + l.size() > LS::kMaxItemBytes - 64) break;
           big += l;
         }
         QList<QPair<QString, QByteArray>> entries;
         for (int i = 0; i < 4; ++i) entries.append({QStringLiteral("links-%1.txt").arg(i), big});
         const QByteArray zip = test::makeZip(entries);
         measureZip("zip-text-64mib", zip, QStringLiteral("4 × ") + mib(big.size()) + QStringLiteral(" text, zip ") + mib(zip.size()),
                    3);
       }},
      {"load-full",
       [] {
         // The list of the largest subscription, as stored; what every later command reads.
         MemorySecureStore made;
         {
           LS local({.secure = made, .net = {.plainProxy = ProxyChoice::thenDirect(QStringLiteral("127.0.0.1"), 9)}});
           const QByteArray body = joined(10'000, longLink).toBase64();
           test::TestServer server([&body](std::shared_ptr<test::TestConn> c, test::TestRequest) -> QCoro::Task<> {
             c->respond(200, body);
             co_return;
           });
           runSync(local.importText(server.origin() + QStringLiteral("/sub")));
         }
         const QString stored = made.values().value(keys::localServices.name);
         measure("load-full", QStringLiteral("a stored list of ") + mib(stored.toUtf8().size()), stored.size() * 2, 5, [&](LS& local) {
           // The stored text goes in as the store would hand it over.
           MemorySecureStore store;
           runSync(store.write(keys::localServices, stored));
           LS reader({.secure = store});
           runSync(reader.load());
           (void)local;
           return int(reader.items().back()->at("servers").size());
         });
       }},
  };
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show up as they come
  test::FreshData data;
  test::ScopedLanguage english(QStringLiteral("en"));
  const QStringList args = app.arguments().mid(1);
  if (args.size() == 1) {
    for (const auto& [name, run] : cases()) {
      if (args[0] != QLatin1String(name)) continue;
      run();
      return 0;
    }
    std::fprintf(stderr, "import_bench: no case %s\n", qPrintable(args[0]));
    return 2;
  }
  std::printf("%-14s %-34s %-34s time; peak resident memory, what the import added, and its floor\n", "case", "input", "result");
  for (const auto& [name, run] : cases()) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(name)});
    child.waitForFinished(-1);
  }
  return 0;
}
