// Local configs: every way of importing, the store, subscriptions against real HTTP servers
// on 127.0.0.1 (directly and through a stand-in of the in-app proxy), and the schedule.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>

#include "l10n/lang.h"
#include "engine/links.h"
#include "net.h"
#include "subs_job.h"
#include "support/http_test_server.h"
#include "support/zip_writer.h"
#include "test_support.h"
#include "local_services.h"
#include "engine/wireguard.h"

using namespace kestro;
using kestro::test::run;
using LS = LocalServices;

namespace {

// The helpers below put this id into each vless and vmess link they build. Some tests compare
// whole links, so the id has to stay the same from call to call.
const QString kId = QStringLiteral("b831381d-6324-4d53-ad4f-8cda48b30811");
// wgText uses this key by default. It ends in '=', which the WireGuard link test relies on when it
// checks that no raw '=' gets into a link.
const QString kPriv = QStringLiteral("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");
const QString kPub = QStringLiteral("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");

// The name goes in exactly as given, without percent-encoding, so tests can pass escapes such as
// "%F0%9F%91%A4" or a broken "100%". Only a null name leaves out the '#'; an empty but non-null
// one would still add it.
QString vless(const QString& host, const QString& name = {}) {
  QString l = QStringLiteral("vless://%1@%2:443?security=none&type=tcp").arg(kId, host);
  if (!name.isNull()) l += QLatin1Char('#') + name;
  return l;
}
QString trojan(const QString& host, const QString& name) { return QStringLiteral("trojan://secret@%1:443#%2").arg(host, name); }
// The link has no '#' part, so a name can only come from "ps" inside the Base64 body. Tests that
// use this helper expect "from json".
QString vmess(const QString& host) {
  const Json body = {{"v", "2"}, {"ps", "from json"}, {"add", toStd(host)}, {"port", "443"}, {"id", toStd(kId)}, {"net", "tcp"}};
  return QStringLiteral("vmess://") + QString::fromLatin1(QByteArray::fromStdString(body.dump()).toBase64());
}
// Like vmess, but with a "ps" of the test's choosing. A null QString becomes an empty "ps", which
// is how the fallback name is tested.
QString vmessNamed(const QString& host, const QString& ps) {
  const Json body = {{"v", "2"}, {"ps", toStd(ps)}, {"add", toStd(host)}, {"port", "443"}, {"id", toStd(kId)}};
  return QStringLiteral("vmess://") + QString::fromLatin1(QByteArray::fromStdString(body.dump()).toBase64());
}
// The text ends inside the [Peer] section with a newline, so a test can append another peer line
// directly. To add an interface line, a test inserts it before "[Peer]" instead.
QString wgText(const QString& endpoint = QStringLiteral("wg.example.com:51820"), const QString& priv = kPriv) {
  return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.7.0.2/32\nDNS = 1.1.1.1\n\n"
                        "[Peer]\nPublicKey = %2\nEndpoint = %3\nAllowedIPs = 0.0.0.0/0\n")
      .arg(priv, kPub, endpoint);
}

// The user-facing message an import fails with ("(no error)" when it succeeds).
template <class T>
QString importError(QCoro::Task<T> task) {
  // Only ImportError is turned into text. Anything else, such as SecureStoreError or a timeout,
  // leaves this helper as an exception and fails the test that called it, so a wrong kind of
  // failure isn't mistaken for a message.
  try {
    run(std::move(task));
  } catch (const ImportError& e) {
    return e.message();
  }
  return QStringLiteral("(no error)");
}

QStringList names(const Json& servers) {
  QStringList out;
  for (const Json& s : servers) out << jsonText(s, "name");
  return out;
}

// Spins the event loop until pred holds (or 10 s pass); for work started without waiting.
bool spinUntil(const std::function<bool()>& pred) {
  QElapsedTimer timer;
  timer.start();
  while (!pred() && timer.elapsed() < 10'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // The condition is asked once more after the loop, so one that came true during the last round
  // of events still counts. The result is false only if it still doesn't hold after the ten
  // seconds.
  return pred();
}

// Unlike spinUntil this runs for the full time. It is for checks that something did not happen,
// where there is no condition to wait for.
void spinFor(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
  // Listening on port 0 lets the system pick a free port. Once the socket is closed, a connection
  // to that port finds no listener, which makes the fixture's default proxy unreachable.
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  const int port = s.serverPort();
  s.close();
  return port;
}

// Each LocalServices built from deps() works on the same data.secure. A second instance therefore
// stands for a new process that finds what the first one saved, and several tests below use it
// that way.
class LocalServicesTest : public ::testing::Test {
 protected:
  // Subscriptions go directly unless a test puts a proxy on `proxyPort`.
  LocalServices::Deps deps(Clock& clock = Clock::I(), int proxyPort = closedPort()) {
    // closedPort() is a default argument, so it runs again for each call that gives no port. With
    // nothing listening there, the proxy choice falls through to the direct connection.
    return {.secure = data.secure, .clock = clock, .net = {.plainProxy = ProxyChoice::thenDirect(QStringLiteral("127.0.0.1"), proxyPort)}};
  }
  // An absent key gives nullopt, while a stored empty text gives a value. Tests that expect
  // nothing to have been written check for the absent key.
  std::optional<QString> stored() { return data.secure.values().contains(QStringLiteral("local_services")) ? std::optional(data.secure.values()[QStringLiteral("local_services")]) : std::nullopt; }
  Json storedJson() { return parseJson(stored().value_or(QStringLiteral("[]"))); }

  // data has to be declared before local. Members are built in the order of declaration, and
  // local's initializer calls deps(), which takes data.secure.
  test::FreshData data;
  LocalServices local{deps()};
};

// A subscription server: path -> body (status 200) or a status of its own.
struct SubServer {
  // Looked up anew for each request, so a test may add or change answers while the server is
  // running. A path without an entry gets 404.
  QMap<QByteArray, QPair<int, QByteArray>> answers;
  // The handler captures this and reads answers through it, so a SubServer has to stay where it
  // was built for as long as its server runs.
  test::TestServer server{[this](std::shared_ptr<test::TestConn> c, test::TestRequest r) -> QCoro::Task<> {
    const auto a = answers.value(r.target, {404, "not here"});
    c->respond(a.first, a.second);
    co_return;
  }};
  QString url(const char* path) const { return server.origin() + QString::fromLatin1(path); }
  // Counts requests by their exact target. Tests use it to tell a subscription that was fetched
  // again from one that was left alone.
  int hits(const char* path) const {
    int n = 0;
    for (const auto& r : server.record().requests) n += r.target == path;
    return n;
  }
};

// With pad false the trailing '=' signs are cut off, which gives the unpadded form of the same
// Base64 text.
QByteArray b64(const QStringList& links, bool pad = true) {
  QByteArray b = links.join(QLatin1Char('\n')).toUtf8().toBase64();
  if (!pad) while (b.endsWith('=')) b.chop(1);
  return b;
}

}  // namespace

// Each row goes through two routes, linksIn followed by serverEntries, and serverEntriesIn
// straight from the text. Both must give the same names in the same order, so a change to one
// route has to be made in the other too.
TEST_F(LocalServicesTest, LinksAndServerEntriesFromText) {
  struct Case {
    const char* what;
    QString text;
    QStringList names;
  };
  const QString vmessLink = vmess(QStringLiteral("v.example.com"));
  // Names are decoded first and cleaned afterwards. "Germany%20%F0%9F%91%A4%20ks_1a2b3c" becomes
  // "Germany 👤 ks_1a2b3c" and ends as "Germany". "ks_ff00" leaves nothing, so the fallback word is
  // used. "good%2Bplus" becomes "good+plus", but "bad%zz%E2" can't be decoded and stays as
  // written. Dropped entries leave no gap: of the five links in the loopback row only "Kept"
  // remains.
  const Case cases[] = {
      {"two links separated only by a comma", vless(QStringLiteral("a.example.com"), QStringLiteral("A")) + QLatin1Char(',') +
                                                   trojan(QStringLiteral("b.example.com"), QStringLiteral("B")),
       {QStringLiteral("A"), QStringLiteral("B")}},
      {"a link inside JSON stops at the quote",
       QStringLiteral("{\"configs\": [\"%1\"], \"x\": 1}").arg(vless(QStringLiteral("a.example.com"), QStringLiteral("InJson"))),
       {QStringLiteral("InJson")}},
      // The Base64 form carries its name as "ps"; the fallback word only when that is empty.
      {"vmess is named by its ps", vmessLink, {QStringLiteral("from json")}},
      {"vmess with an empty ps", vmessNamed(QStringLiteral("v.example.com"), QString()), {t().server()}},
      {"several vmess servers keep their names",
       vmessNamed(QStringLiteral("a.example.com"), QStringLiteral("🇩🇪 Frankfurt")) + QLatin1Char('\n') +
           vmessNamed(QStringLiteral("b.example.com"), QStringLiteral("🇳🇱 Amsterdam ks_1a")),
       {QStringLiteral("🇩🇪 Frankfurt"), QStringLiteral("🇳🇱 Amsterdam")}},
      {"socks5 links", QStringLiteral("socks5://u:p@s.example.com:1080#Five"), {QStringLiteral("Five")}},
      {"tag with 👤", vless(QStringLiteral("a.example.com"), QStringLiteral("Germany%20%F0%9F%91%A4%20ks_1a2b3c")), {QStringLiteral("Germany")}},
      {"tag without 👤", vless(QStringLiteral("a.example.com"), QStringLiteral("Germany ks_1a2b3c")), {QStringLiteral("Germany")}},
      {"only a tag", vless(QStringLiteral("a.example.com"), QStringLiteral("ks_ff00")), {t().server()}},
      {"loopback and unspecified addresses and status lines dropped",
       vless(QStringLiteral("127.0.0.1"), QStringLiteral("L")) + QLatin1Char(' ') + vless(QStringLiteral("0.0.0.0"), QStringLiteral("Z")) + QLatin1Char(' ') +
           vless(QStringLiteral("a.example.com"), QStringLiteral("%F0%9F%93%8A%20Traffic%2010GB")) + QLatin1Char(' ') +
           vless(QStringLiteral("a.example.com"), QStringLiteral("⏳ 3 days")) + QLatin1Char(' ') + vless(QStringLiteral("c.example.com"), QStringLiteral("Kept")),
       {QStringLiteral("Kept")}},
      {"prose and HTML around links", QStringLiteral("<p>Use <b>%1</b> today.</p>").arg(vless(QStringLiteral("a.example.com"), QStringLiteral("Html"))),
       {QStringLiteral("Html")}},
      {"a stray % keeps the link, named as written",
       vless(QStringLiteral("a.example.com"), QStringLiteral("100%")) + QLatin1Char('\n') +
           vless(QStringLiteral("a.example.com"), QStringLiteral("bad%zz%E2")) + QLatin1Char('\n') +
           vless(QStringLiteral("b.example.com"), QStringLiteral("good%2Bplus")),
       {QStringLiteral("100%"), QStringLiteral("bad%zz%E2"), QStringLiteral("good+plus")}},
      {"unknown protocol inside a link list", QStringLiteral("tuic://x@t.example.com:443#T ") + vless(QStringLiteral("a.example.com"), QStringLiteral("V")),
       {QStringLiteral("V")}},
  };
  for (const Case& c : cases) {
    const QStringList links = local_import::linksIn(c.text);
    EXPECT_EQ(names(local_import::serverEntries(links)), c.names) << c.what;
    // Read one link at a time, without the list in between: the same entries.
    EXPECT_EQ(names(local_import::serverEntriesIn(c.text)), c.names) << c.what;
  }
  // The JSON case keeps the link itself unchanged, without the quote.
  const QString inJson = vless(QStringLiteral("a.example.com"), QStringLiteral("InJson"));
  // The table compares names only. Here the whole link is compared, so a quote or bracket caught
  // at its end, or a changed letter inside it, would show.
  EXPECT_EQ(local_import::linksIn(QStringLiteral("[\"%1\"]").arg(inJson)), QStringList{inJson});
}

// A subscription body is read in its own bytes (decoded in place); the links it gives are
// the links its text would give, whatever the body holds.
TEST_F(LocalServicesTest, ASubscriptionBodyGivesTheLinksOfItsText) {
  const QStringList links = {vless(QStringLiteral("a.example.com"), QStringLiteral("A")), trojan(QStringLiteral("b.example.com"), QStringLiteral("B"))};
  const QByteArray plain = links.join(QLatin1Char('\n')).toUtf8();
  QByteArray escaped = b64(links);
  escaped.replace("=", "%3D");
  QByteArray withNbsp = b64(links);
  // Position 8 is between two groups of four Base64 letters, so the two inserted bytes split no
  // group. The text reading sees one space character there, while a reading by bytes meets two
  // bytes outside the Base64 alphabet and has to skip both.
  withNbsp.insert(8, "\xc2\xa0");  // a no-break space, which the text reading skips
  // The rows mix bodies that decode, bodies that must stay text and bodies that are plain links
  // already. "abcde" stays text because its fifth letter carries only six bits, which is less than
  // a byte.
  const QByteArray bodies[] = {
      plain,
      b64(links),
      b64(links, false),
      plain.toBase64(QByteArray::Base64UrlEncoding),
      escaped,
      "\r\n  " + b64(links).insert(20, "\r\n  ") + "\n",
      b64(links).insert(12, "!"),
      withNbsp,
      "//79",                                     // Base64 of bytes that are not UTF-8
      QByteArray("abcde"),                          // one letter too many
      "\xef\xbb\xbf" + plain,                    // a byte order mark before the links
      "prose \xff\xfe around " + plain + " and more",  // not UTF-8 around them
      QByteArray(),
  };
  for (const QByteArray& body : bodies) {
    // The right-hand side is the reference: the body turned into a QString, trimmed and given to
    // base64Attempt. The byte reading may work differently inside but must end with the same
    // links. A failure prints the first 40 bytes as hex, since some bodies aren't printable.
    EXPECT_EQ(local_import::linksIn(local_import::subscriptionText(body)),
              local_import::linksIn(local_import::base64Attempt(QString::fromUtf8(body).trimmed())))
        << body.left(40).toHex().constData();
  }
  // The loop only shows that the two readings agree, which they would also do if both found
  // nothing. These two checks pin the actual links.
  EXPECT_EQ(local_import::linksIn(local_import::subscriptionText(b64(links))), links);
  EXPECT_EQ(local_import::linksIn(local_import::subscriptionText(withNbsp)), links);
  // A body this reading decodes in place is its caller's no more; one still shared is left alone.
  const QByteArray shared = b64(links);
  // QByteArray shares its buffer between copies, so from here on the buffer has two owners.
  // subscriptionText may decode in place only in a buffer that nobody else holds, and must leave
  // this one unchanged.
  const QByteArray before = shared;
  local_import::subscriptionText(shared);
  EXPECT_EQ(shared, before);
}

TEST_F(LocalServicesTest, Base64Attempt) {
  const QStringList links = {vless(QStringLiteral("a.example.com"), QStringLiteral("A")), trojan(QStringLiteral("b.example.com"), QStringLiteral("B"))};
  const QString plain = links.join(QLatin1Char('\n'));
  QByteArray urlSafe = plain.toUtf8().toBase64(QByteArray::Base64UrlEncoding);
  QByteArray escaped = b64(links);
  escaped.replace("=", "%3D");
  struct Case {
    const char* what;
    QString text;
    // For a text that isn't accepted as Base64 this equals the input. base64Attempt reports no
    // error but hands the text back as it came, so callers can go on to search it for links.
    QString expected;
  } cases[] = {
      {"padded", QString::fromLatin1(b64(links)), plain},
      {"without =", QString::fromLatin1(b64(links, false)), plain},
      {"URL-safe alphabet", QString::fromLatin1(urlSafe), plain},
      {"percent-escaped padding", QString::fromLatin1(escaped), plain},
      {"broken into lines", QString::fromLatin1(b64(links).insert(20, "\r\n  ")), plain},
      {"a stray ! stays text", QString::fromLatin1(b64(links).insert(12, "!")), QString::fromLatin1(b64(links).insert(12, "!"))},
      {"not UTF-8 stays text", QStringLiteral("//79"), QStringLiteral("//79")},
      {"one char too many stays text", QStringLiteral("abcde"), QStringLiteral("abcde")},
  };
  for (const Case& c : cases) EXPECT_EQ(local_import::base64Attempt(c.text), c.expected) << c.what;
  // Every length of the last group, with and without its padding.
  for (const QString& tail : {QStringLiteral(""), QStringLiteral("x"), QStringLiteral("xy")}) {
    // The plain text is 123 bytes long, a multiple of three, so its Base64 needs no '='. With "x"
    // it has 124 bytes and needs two, and with "xy" 125 bytes and needs one. The three tails thus
    // cover each possible ending.
    const QString text = plain + tail;
    QByteArray padded = text.toUtf8().toBase64();
    EXPECT_EQ(local_import::base64Attempt(QString::fromLatin1(padded)), text) << padded.right(4).constData();
    while (padded.endsWith('=')) padded.chop(1);
    EXPECT_EQ(local_import::base64Attempt(QString::fromLatin1(padded)), text) << padded.right(4).constData();
    // By now the padding has been cut off, and the letters need none, two or one '='. Three is
    // wrong for each tail, so the whole text must come back undecoded.
    EXPECT_EQ(local_import::base64Attempt(QString::fromLatin1(padded + "===")), QString::fromLatin1(padded + "===")) << "too much padding";
  }

  // The same two readings seen from an import: unpadded Base64 gives its servers, while the text
  // with a stray '!' stays text, has no links in it and fails as unusable.
  EXPECT_EQ(run(local.importText(QString::fromLatin1(b64(links, false)))), t().manualConfig());
  ASSERT_EQ(local.items().size(), 1u);
  EXPECT_EQ(names(local.items()[0]->at("servers")), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
  EXPECT_EQ(importError(local.importText(QString::fromLatin1(b64(links).insert(12, "!")))), t().noUsableConfig());
}

TEST_F(LocalServicesTest, RecordShapeIdsAndStore) {
  const QString link = vless(QStringLiteral("a.example.com"), QStringLiteral("Finland"));
  EXPECT_EQ(run(local.importText(QStringLiteral("  ") + link + QStringLiteral("\n"))), t().manualConfig());
  const Json& r = *local.items().back();
  QStringList keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys << fromStd(it.key());
  // The keys are compared as one joined string, so their order counts as well as their presence. A
  // field added to the record or moved within it has to be changed here too.
  EXPECT_EQ(keys.join(QLatin1Char(',')), QStringLiteral("id,name,type,kind,status,local,protocol,renew,subscription,servers,links"));
  // Local records have negative ids. An empty list starts at -1001, and the next import below gets
  // -1002.
  EXPECT_EQ(r["id"], -1001);
  EXPECT_EQ(r["type"], "V2Ray");
  EXPECT_EQ(r["kind"], "v2ray");
  EXPECT_EQ(r["status"], "active");
  EXPECT_EQ(r["local"], true);
  EXPECT_EQ(r["protocol"], "v2ray");
  EXPECT_EQ(r["renew"], false);
  EXPECT_TRUE(r["subscription"].is_null());
  // The server's name is the cleaned one, while the link keeps the text it was imported with,
  // including its '#' part. The spaces and the newline around the pasted link are gone.
  EXPECT_EQ(r["servers"], Json::parse(R"([{"name":"Finland","link":")" + toStd(link) + R"("}])"));
  EXPECT_EQ(r["links"], Json::array({toStd(link)}));
  // Written through, and read back as the same records.
  EXPECT_EQ(storedJson(), Json::array({r}));
  LocalServices reread{deps()};
  run(reread.load());
  ASSERT_EQ(reread.items().size(), 1u);
  EXPECT_EQ(*reread.items()[0], storedJson()[0]);

  // The same links twice are two records.
  run(local.importText(link));
  // Imported links have no key to match them by, so a repeated import adds a record. Subscriptions
  // (by URL) and WireGuard files (by name) replace theirs, as later tests show.
  EXPECT_EQ(local.items().back()->at("id"), -1002);

  // Ids: the lowest minus one; a freed lowest id is given out again.
  run(data.secure.write(keys::localServices, toJsonText(Json::array({Json{{"id", -1001}}, Json{{"id", -1005}}}))));
  // The store now holds -1001 and -1005. The next id is -1005 - 1 = -1006, and the gap between the
  // two isn't filled. These records have nothing but an id, and load accepts them.
  LocalServices later{deps()};
  run(later.load());
  run(later.importText(link));
  EXPECT_EQ(later.items().back()->at("id"), -1006);
  // After both removals -1001 is the lowest id left, so the next import gets -1002. The id is
  // worked out from the records present, not from a counter that remembers earlier ones.
  run(later.remove(-1006));
  run(later.remove(-1005));
  run(later.importText(link));
  EXPECT_EQ(later.items().back()->at("id"), -1002);
}

TEST_F(LocalServicesTest, RenameAndRemove) {
  run(local.importText(vless(QStringLiteral("a.example.com"), QStringLiteral("A"))));
  run(local.importText(vless(QStringLiteral("b.example.com"), QStringLiteral("B"))));
  const QString before = stored().value();
  // A blank name and an unknown id are both ignored without an error. The stored text is compared
  // as a whole, so even a harmless-looking rewrite with a "renamed" mark would show.
  run(local.rename(-1001, QStringLiteral("   ")));
  run(local.rename(-4242, QStringLiteral("Nobody")));
  EXPECT_EQ(stored().value(), before);
  EXPECT_FALSE(local.items()[0]->contains("renamed"));
  // The name is trimmed before it is saved, and "renamed" marks it as the user's own. A later
  // import of the same subscription URL looks at that mark and keeps the name.
  run(local.rename(-1001, QStringLiteral("  Office  ")));
  EXPECT_EQ(storedJson()[0]["name"], "Office");
  EXPECT_EQ(storedJson()[0]["renamed"], true);
  run(local.remove(-1001));
  ASSERT_EQ(local.items().size(), 1u);
  EXPECT_EQ(storedJson().size(), 1u);
  EXPECT_EQ(storedJson()[0]["id"], -1002);
}

// What load makes of the store, and whether changes may then be saved: a list that cannot be
// read is never overwritten; one that does not decode is kept aside before starting afresh.
TEST_F(LocalServicesTest, StoreThatCannotBeReadOrDecoded) {
  const QString key = QStringLiteral("local_services");
  const QString good = toJsonText(Json::array({Json{{"id", -1001}, {"name", "Kept"}, {"servers", Json::array()}}}));
  struct Case {
    const char* what;
    // nullopt means that the key is removed before the load. An empty QString is a stored value,
    // and the "empty text" row expects it to be moved aside like other text that doesn't decode.
    std::optional<QString> stored;
    bool failReads, failWrites;
    bool loaded;            // changes allowed
    size_t items;           // after load
    bool keptAside;         // the stored text moved under local_services_damaged_*
  } cases[] = {
      {"nothing stored", std::nullopt, false, false, true, 0, false},
      {"a good list", good, false, false, true, 1, false},
      {"store unavailable", good, true, false, false, 0, false},
      {"store unavailable, nothing stored", std::nullopt, true, false, false, 0, false},
      {"not JSON", QStringLiteral("not json"), false, false, true, 0, true},
      {"an object", QStringLiteral("{\"a\":1}"), false, false, true, 0, true},
      {"an array of numbers", QStringLiteral("[1,2]"), false, false, true, 0, true},
      {"empty text", QString(), false, false, true, 0, true},
      {"not JSON, and nowhere to keep it", QStringLiteral("not json"), false, true, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::FreshData fresh;
    // This hides the fixture's local. Each row needs a store and a list of its own, because the
    // row before it may have moved text aside or saved new records.
    LocalServices local{{.secure = fresh.secure, .clock = Clock::I(), .net = {}}};
    // Something in memory that every load replaces.
    run(fresh.secure.write(key, toJsonText(Json::array({Json{{"id", -1009}}}))));
    // The first load puts record -1009 in memory. If the second load then fails or finds nothing,
    // the list must end up empty, so a leftover -1009 would be caught by the size check.
    run(local.load());
    if (c.stored)
      run(fresh.secure.write(key, *c.stored));
    else
      run(fresh.secure.remove(key));
    const QHash<QString, QString> before = fresh.secure.values();
    // The failure switches are set only after the setup has written its text and the copy in
    // before has been taken. Set earlier, they would make the setup itself fail.
    fresh.secure.failReads = c.failReads;
    fresh.secure.failWrites = c.failWrites;
    run(local.load());
    EXPECT_EQ(local.loaded(), c.loaded);
    // loaded() and loadError() have to agree: there is an error text exactly when changes aren't
    // allowed. Moving damaged text aside counts as a successful load and leaves no error.
    EXPECT_EQ(local.loadError().isEmpty(), c.loaded);
    EXPECT_EQ(local.items().size(), c.items);

    QStringList aside;
    for (auto it = fresh.secure.values().begin(); it != fresh.secure.values().end(); ++it)
      if (it.key().startsWith(QLatin1String("local_services_damaged_"))) aside << it.key();
    if (c.keptAside) {
      ASSERT_EQ(aside.size(), 1);
      EXPECT_EQ(fresh.secure.values().value(aside[0]), c.stored.value());
      // The text is moved, not just copied. The original key has to be gone, or the next load
      // would meet the same damaged text and put a second copy aside.
      EXPECT_FALSE(fresh.secure.values().contains(key));
    } else {
      // This also covers damaged text that can't be written elsewhere. It has to stay under its
      // own key, and loaded() stays false so that no later save can replace the only copy.
      EXPECT_EQ(fresh.secure.values(), before);
    }

    const QString link = vless(QStringLiteral("a.example.com"), QStringLiteral("A"));
    if (!c.loaded) {
      // Every change is refused with the same clear text, and nothing is written. A store that
      // cannot be reached at all says that no Secret Service runs and how to start one.
      EXPECT_EQ(local.storeMissing(), c.failReads);
      // The wording depends on the cause. An unreachable store tells the user about the missing
      // service and how to start it, while damaged text that couldn't be moved aside gives the
      // unreadable-store message.
      const QString refused =
          c.failReads ? t().noSecretService() + QLatin1Char(' ') + t().secretServiceFix() : t().localStoreUnreadable();
      EXPECT_EQ(importError(local.importText(link)), refused);
      EXPECT_EQ(importError(local.importBytes(QStringLiteral("a.txt"), link.toUtf8())), refused);
      EXPECT_THROW(run(local.rename(-1001, QStringLiteral("New"))), LocalStoreUnreadable);
      EXPECT_THROW(run(local.remove(-1001)), LocalStoreUnreadable);
      // The background refresh reports no changes instead of throwing, unlike rename and remove,
      // which the user asks for and has to see refused.
      EXPECT_EQ(run(local.refreshSubs()), 0);
      EXPECT_TRUE(local.items().empty());
      EXPECT_EQ(fresh.secure.values(), before);
      // Once the store answers again, the next change loads first and keeps what was stored.
      fresh.secure.failReads = fresh.secure.failWrites = false;
    }
    run(local.importText(link));
    EXPECT_TRUE(local.loaded());
    const Json saved = parseJson(fresh.secure.values().value(key));
    // One record survives in the rows that stored the good list, including the one where reads
    // failed at first. There the import has to load before it saves, giving two records. An empty
    // optional never equals good, so the other rows expect one.
    const size_t kept = c.stored == good ? 1 : 0;
    ASSERT_EQ(saved.size(), kept + 1);
    if (kept) {
      EXPECT_EQ(saved[0]["name"], "Kept");
    }
    EXPECT_EQ(saved.back()["servers"][0]["name"], "A");
    // A text that did not decode is still there, once, whenever it was moved aside.
    QStringList asideNow;
    // Damaged text that couldn't be moved at the first load is moved now, when the import loads
    // again with writes working. Text that was moved earlier must not get a second copy, so
    // exactly one is expected in both cases.
    for (auto it = fresh.secure.values().begin(); it != fresh.secure.values().end(); ++it)
      if (it.key().startsWith(QLatin1String("local_services_damaged_"))) asideNow << it.key();
    if (c.stored && *c.stored != good) {
      ASSERT_EQ(asideNow.size(), 1);
      EXPECT_EQ(fresh.secure.values().value(asideNow[0]), *c.stored);
    } else {
      EXPECT_TRUE(asideNow.isEmpty());
    }
  }
}

TEST_F(LocalServicesTest, AChangeBeforeAnyLoadKeepsTheStoredList) {
  run(local.importText(vless(QStringLiteral("a.example.com"), QStringLiteral("A"))));
  LocalServices later{deps()};  // as in a fresh process that has not loaded yet
  // load() is deliberately not called first. The import has to read the stored list itself, or
  // saving would leave only B and lose A. B then follows A as -1002, which is the record removed
  // below.
  run(later.importText(vless(QStringLiteral("b.example.com"), QStringLiteral("B"))));
  EXPECT_EQ(names(Json::array({storedJson()[0]["servers"][0], storedJson()[1]["servers"][0]})),
            (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
  LocalServices latest{deps()};
  run(latest.remove(-1002));
  ASSERT_EQ(storedJson().size(), 1u);
  EXPECT_EQ(storedJson()[0]["id"], -1001);
}

TEST_F(LocalServicesTest, FailedImportsChangeNothing) {
  run(local.importText(vless(QStringLiteral("a.example.com"), QStringLiteral("A"))));
  const QString before = stored().value();
  QByteArray random(4096, 0);
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  QRandomGenerator rng(7);
  for (auto& b : random) b = char(rng.bounded(256));
  // These four bytes open a ZIP entry header, so the data is taken for an archive. That changes
  // the message: the same random bytes count as unusable text without them and as a damaged ZIP
  // with them.
  QByteArray pkRandom = "PK\x03\x04" + random;
  QByteArray zip = test::makeZip({{QStringLiteral("a.txt"), vless(QStringLiteral("z.example.com"), QStringLiteral("Z")).toUtf8()}});
  // A ZIP ends with a directory record of at least 22 bytes, so cutting off ten damages that
  // record and leaves the entry at the front whole.
  QByteArray truncated = zip.left(zip.size() - 10);
  QByteArray flipped = zip;
  // An entry header takes 30 bytes and the name "a.txt" five more, so byte 40 lies beyond both and
  // the start of the archive still looks right. XOR with a non-zero value changes each byte it
  // touches.
  for (qsizetype i = 40; i < 60 && i < flipped.size(); ++i) flipped[i] = char(flipped[i] ^ 0x5a);
  struct Case {
    const char* what;
    QString file;
    QByteArray bytes;
    // The message has to name the real cause. A text with nothing but TUIC links gets its own
    // message, whereas a TUIC link next to a usable one is simply left out, as in the link table
    // above.
    QString error;
  } cases[] = {
      {"random bytes", QStringLiteral("x.bin"), random, t().noUsableConfig()},
      {"random bytes after PK", QStringLiteral("x.zip"), pkRandom, t().zipDamaged()},
      {"truncated ZIP", QStringLiteral("x.zip"), truncated, t().zipDamaged()},
      {"ZIP with damaged data", QStringLiteral("x.zip"), flipped, t().zipDamaged()},
      {"only TUIC", QStringLiteral("x.txt"), "tuic://uuid:pw@t.example.com:443#T\nTUIC://a@b.example.com:1", t().tuicUnsupported()},
      {"blank", QStringLiteral("x.txt"), " \n\t ", t().noUsableConfig()},
      {"WireGuard with a bad Endpoint", QStringLiteral("w.conf"), wgText(QStringLiteral("nowhere")).toUtf8(), t().badEndpoint()},
      {"WireGuard without a key", QStringLiteral("w.conf"), wgText(QStringLiteral("wg.example.com:51820"), QStringLiteral("short")).toUtf8(),
       t().wgIncomplete()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(importError(local.importBytes(c.file, c.bytes)), c.error) << c.what;
    EXPECT_EQ(stored().value(), before) << c.what;
    EXPECT_EQ(local.items().size(), 1u) << c.what;
  }
  // The text begins like a web address, so it is handled as a subscription. It fails for its
  // missing host and isn't searched for links as prose.
  EXPECT_EQ(importError(local.importText(QStringLiteral("http:///no-host then text"))), t().badSubUrl());
  EXPECT_EQ(importError(local.importText(QStringLiteral("tuic://a@b.example.com:1"))), t().tuicUnsupported());
  EXPECT_EQ(stored().value(), before);
}

TEST_F(LocalServicesTest, AFailedSaveLeavesTheListAsItWas) {
  run(local.importBytes(QStringLiteral("home.conf"), wgText().toUtf8()));
  const Json before = *local.items()[0];
  data.secure.failWrites = true;
  // The file name matches the stored record, so this import would replace it, while the next one
  // would add a record. Both must leave the list in memory untouched when the write fails, or it
  // would differ from the store.
  EXPECT_THROW(run(local.importBytes(QStringLiteral("home.conf"), wgText(QStringLiteral("other.example.com:1")).toUtf8())), SecureStoreError);
  EXPECT_THROW(run(local.importText(vless(QStringLiteral("a.example.com"), QStringLiteral("A")))), SecureStoreError);
  data.secure.failWrites = false;
  ASSERT_EQ(local.items().size(), 1u);
  EXPECT_EQ(*local.items()[0], before);
}

TEST_F(LocalServicesTest, WireGuardFilesAndText) {
  // A single file: named after it, one server whose link carries the configuration.
  const auto made = run(local.importBytes(QStringLiteral("Home.CONF"), wgText().toUtf8()));
  // The ending is cut off in any letter case. The result is a pair of the record's name and its
  // number of servers.
  EXPECT_EQ(made.first, QStringLiteral("Home"));
  EXPECT_EQ(made.second, 1);
  const Json& r = *local.items().back();
  EXPECT_EQ(r["type"], "WireGuard");
  EXPECT_EQ(r["kind"], "wireguard");
  EXPECT_EQ(r["protocol"], "wireguard");
  const QString link = jsonText(r["servers"][0], "link");
  EXPECT_TRUE(link.endsWith(QStringLiteral("#Home")));
  // The link carries the whole configuration, so parsing it has to bring back what the file said.
  EXPECT_EQ(WgConfig::parseLink(link).host, QStringLiteral("wg.example.com"));
  // The private and public keys end in '=', yet the link contains none, so neither a key's padding
  // nor a plain key=value pair may appear in it.
  EXPECT_FALSE(link.contains(QLatin1Char('=')));

  // Re-importing under the same name replaces the record and keeps its id, not a rename.
  run(local.rename(-1001, QStringLiteral("Home")));
  run(local.importText(vless(QStringLiteral("a.example.com"), QStringLiteral("A"))));
  // The match is by name, "Home" against "Home". The new record keeps id -1001 but moves to the
  // end, behind the vless record imported in between. The "renamed" mark goes, because the name
  // comes from the file again.
  run(local.importBytes(QStringLiteral("Home.conf"), wgText(QStringLiteral("new.example.com:51820")).toUtf8()));
  ASSERT_EQ(local.items().size(), 2u);
  EXPECT_EQ(local.items().back()->at("id"), -1001);
  EXPECT_FALSE(local.items().back()->contains("renamed"));
  EXPECT_EQ(WgConfig::parseLink(jsonText(local.items().back()->at("servers")[0], "link")).host, QStringLiteral("new.example.com"));

  // Pasted text.
  EXPECT_EQ(run(local.importText(QStringLiteral("\n") + wgText())), QStringLiteral("WireGuard"));
  EXPECT_EQ(local.items().back()->at("servers")[0]["name"], "WireGuard");
  // A .conf file without both sections is read as text.
  EXPECT_EQ(importError(local.importBytes(QStringLiteral("x.conf"), "[Interface]\nPrivateKey = x\n")), t().noUsableConfig());
}

TEST_F(LocalServicesTest, ZipArchivesAndTextFiles) {
  // Once an archive holds WireGuard files, only those are used: the folder entry, the picture and
  // even the usable link in readme.txt are passed over. The .conf ending counts in any letter
  // case.
  const QByteArray wgZip = test::makeZip({
      {QStringLiteral("configs/"), {}},
      {QStringLiteral("configs/Tehran-1.conf"), wgText().toUtf8()},
      {QStringLiteral("configs/deep/Shiraz.Conf"), wgText(QStringLiteral("s.example.com:2")).toUtf8()},
      {QStringLiteral("readme.txt"), vless(QStringLiteral("a.example.com"), QStringLiteral("Ignored")).toUtf8()},
      {QStringLiteral("picture.png"), "\x89PNG"},
  });
  const auto wg = run(local.importBytes(QStringLiteral("national.zip"), wgZip));
  EXPECT_EQ(wg, (QPair<QString, int>{QStringLiteral("national"), 2}));
  EXPECT_EQ(names(local.items().back()->at("servers")), (QStringList{QStringLiteral("Tehran-1"), QStringLiteral("Shiraz")}));
  EXPECT_EQ(local.items().back()->at("type"), "WireGuard");

  // bad.conf has links but no WireGuard sections, so this archive has no WireGuard file and its
  // entries are read as text. Each of the three gives one link, which makes the 3 expected below.
  const QByteArray textZip = test::makeZip({
      {QStringLiteral("one.txt"), vless(QStringLiteral("a.example.com"), QStringLiteral("A")).toUtf8()},
      {QStringLiteral("two.JSON"), QStringLiteral("{\"l\":\"%1\"}").arg(trojan(QStringLiteral("b.example.com"), QStringLiteral("B"))).toUtf8()},
      {QStringLiteral("bad.conf"), vless(QStringLiteral("c.example.com"), QStringLiteral("C")).toUtf8()},
  });
  const auto text = run(local.importBytes(QStringLiteral("Links.Zip"), textZip));
  EXPECT_EQ(text, (QPair<QString, int>{QStringLiteral("Links"), 3}));
  // A name taken from the file is marked like one the user gave.
  EXPECT_EQ(local.items().back()->at("renamed"), true);
  EXPECT_EQ(local.items().back()->at("type"), "V2Ray");

  // A three-byte "PK" file is text, not an archive.
  EXPECT_EQ(importError(local.importBytes(QStringLiteral("pk.txt"), "PK\x03")), t().noUsableConfig());
  // A text file of links is named after the file.
  const auto plain = run(local.importBytes(QStringLiteral("mine.txt"), vless(QStringLiteral("a.example.com"), QStringLiteral("A")).toUtf8()));
  EXPECT_EQ(plain.first, QStringLiteral("mine"));

  // importFile reads the file and names by its last segment.
  QTemporaryDir dir;
  const QString path = dir.path() + QStringLiteral("/work.txt");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(vless(QStringLiteral("w.example.com"), QStringLiteral("W")).toUtf8());
  // QFile buffers what is written. Closing it puts the text on disk, where importFile opens the
  // path on its own.
  f.close();
  EXPECT_EQ(run(local.importFile(path)).first, QStringLiteral("work"));
}

TEST_F(LocalServicesTest, ReadsAreBounded) {
  const QString tooLarge = t().importTooLarge(QStringLiteral("16"));
  // One entry that unpacks past 16 MiB, though its archive is small.
  const QByteArray bomb = test::makeZip({{QStringLiteral("bomb.txt"), QByteArray(LS::kMaxItemBytes + 1, 'a')}});
  // Shows that the archive itself is far below the limit, under 1 MiB. The refusal can then only
  // come from the unpacked size, which is one byte too large.
  ASSERT_LT(bomb.size(), 1 << 20);
  EXPECT_EQ(importError(local.importBytes(QStringLiteral("bomb.zip"), bomb)), tooLarge);
  // Entries that stay under 16 MiB each but pass 64 MiB together.
  QList<QPair<QString, QByteArray>> many;
  // Each entry has 15 MiB and passes the limit for a single entry. Five make 75 MiB, which is over
  // the 64 MiB allowed together.
  for (int i = 0; i < 5; ++i) many.append({QStringLiteral("part%1.txt").arg(i), QByteArray(15 << 20, 'b')});
  EXPECT_EQ(importError(local.importBytes(QStringLiteral("many.zip"), test::makeZip(many))), tooLarge);
  EXPECT_EQ(importError(local.importBytes(QStringLiteral("big.txt"), QByteArray(LS::kMaxItemBytes + 1, ' '))), tooLarge);
  EXPECT_TRUE(local.items().empty());
  // The key must not even exist. A refused import writes nothing, not an empty list either.
  EXPECT_FALSE(stored());
}

// The list is one secret that every command reads whole: an import past the servers' bound or
// the stored size is refused with a message, and the stored configs stay as they were.
TEST_F(LocalServicesTest, ImportsPastTheServerAndSizeBoundsAreRefused) {
  run(local.importText(vless(QStringLiteral("a.example.com"), QStringLiteral("A"))));
  const QString before = stored().value();
  // Each link gets its own host and a name ending in its number. A large nameLength makes the
  // stored list grow quickly while the number of servers stays within the bound.
  const auto manyLinks = [](int n, int nameLength) {
    QStringList links;
    const QString pad(nameLength, QLatin1Char('n'));
    for (int i = 0; i < n; ++i) links << vless(QStringLiteral("h%1.example.com").arg(i), pad + QString::number(i));
    return links.join(QLatin1Char('\n'));
  };
  const QString tooMany = t().importTooManyServers(QStringLiteral("10000"));
  EXPECT_EQ(importError(local.importText(manyLinks(int(LS::kMaxServers) + 1, 0))), tooMany);
  EXPECT_EQ(importError(local.importBytes(QStringLiteral("list.txt"), manyLinks(int(LS::kMaxServers) + 1, 0).toUtf8())), tooMany);
  QString wgMany;
  // The loop includes its upper end, so the file has one peer more than the bound. Each peer would
  // become a server, so a single WireGuard file can run into the same limit as a list of links.
  for (int i = 0; i <= int(LS::kMaxServers); ++i)
    wgMany += QStringLiteral("[Peer]\nPublicKey = %1\nEndpoint = wg%2.example.com:51820\nAllowedIPs = 0.0.0.0/0\n").arg(kPub).arg(i);
  EXPECT_EQ(importError(local.importBytes(QStringLiteral("many.conf"),
                                          (QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.7.0.2/32\n").arg(kPriv) + wgMany).toUtf8())),
            tooMany);
  EXPECT_EQ(stored().value(), before);
  ASSERT_EQ(local.items().size(), 1u);

  // Each import within the bound, until the list as stored would pass 16 MiB.
  const QString full = t().localConfigsFull(QStringLiteral("16"));
  QString last;
  // Each import carries 5000 names of over 300 letters, at least 1.5 MB. Twenty rounds would add
  // up to 30 MB, well past the 16 MiB bound, so the loop reaches the refusal before it runs out.
  // It stops at the first error.
  for (int i = 0; i < 20 && last.isEmpty(); ++i) {
    // Taken anew in each round because the earlier imports succeed. The round that is refused must
    // leave the list exactly as the round before it did.
    const QString listBefore = stored().value();
    const size_t countBefore = local.items().size();
    const QString error = importError(local.importBytes(QStringLiteral("big%1.txt").arg(i), manyLinks(5000, 300).toUtf8()));
    if (error == QStringLiteral("(no error)")) continue;
    last = error;
    EXPECT_EQ(stored().value(), listBefore);
    EXPECT_EQ(local.items().size(), countBefore);
  }
  EXPECT_EQ(last, full);
  EXPECT_LT(stored().value().toUtf8().size(), LS::kMaxStoredBytes);
  // What shrinks the list still goes through.
  run(local.remove(jsonInt(*local.items().back(), "id")));
  EXPECT_EQ(importError(local.importText(vless(QStringLiteral("b.example.com"), QStringLiteral("B")))), QStringLiteral("(no error)"));
}

TEST_F(LocalServicesTest, SubscriptionsDirectAndThroughTheInAppProxy) {
  SubServer subs;
  // The third link is named "📊 5 GB left" once decoded. That is a status line and not a server, so
  // two names are expected from three links.
  const QStringList links = {vless(QStringLiteral("a.example.com"), QStringLiteral("A%20%F0%9F%91%A4%20ks_12ab")), vmess(QStringLiteral("v.example.com")),
                             vless(QStringLiteral("x.example.com"), QStringLiteral("%F0%9F%93%8A%205%20GB%20left"))};
  subs.answers["/sub"] = {200, b64(links, false) + "\n"};
  subs.answers["/gone"] = {404, "no"};

  // A URL followed by more text fetches only the URL.
  const QString name = run(local.importText(subs.url("/sub") + QStringLiteral("\nthanks for buying")));
  EXPECT_EQ(name, t().subName(QStringLiteral("127.0.0.1")));
  ASSERT_EQ(subs.server.record().requests.size(), 1);
  EXPECT_EQ(subs.server.record().requests[0].target, "/sub");
  EXPECT_EQ(subs.server.record().requests[0].header("user-agent"), "v2rayNG/1.9");
  const Json first = *local.items().back();
  EXPECT_EQ(names(first["servers"]), (QStringList{QStringLiteral("A"), QStringLiteral("from json")}));
  EXPECT_EQ(first["sub_url"], toStd(subs.url("/sub")));
  // The refresh works out from sub_at whether a subscription is due, so the value has to be a date
  // that can be read back.
  EXPECT_TRUE(QDateTime::fromString(jsonText(first, "sub_at"), Qt::ISODateWithMs).isValid()) << first.dump();

  // Fetched just now: nothing is due.
  EXPECT_EQ(run(local.refreshSubs()), 0);
  EXPECT_EQ(subs.hits("/sub"), 1);

  // The same URL again, through the in-app proxy: one record, first id, at the end, user's name kept.
  run(local.rename(first["id"].get<qint64>(), QStringLiteral("My sub")));
  // This record comes after the subscription, so the checks below can see that importing the URL
  // again moves its record to the end.
  run(local.importText(vless(QStringLiteral("m.example.com"), QStringLiteral("M"))));
  test::TestConnectProxy proxy;
  // A new instance on the same store. It hasn't loaded yet, so the import has to read the saved
  // list first to find the record with this URL and keep its id and name.
  LocalServices proxied{deps(Clock::I(), proxy.port())};
  EXPECT_EQ(run(proxied.importText(subs.url("/sub"))), QStringLiteral("My sub"));
  // The proxy records the target of the connection it was asked for, which proves that the request
  // went through it and not directly to the server.
  EXPECT_EQ(proxy.targets(), QStringList{QStringLiteral("127.0.0.1:%1").arg(subs.server.port())});
  ASSERT_EQ(proxied.items().size(), 2u);
  EXPECT_EQ(proxied.items().back()->at("id"), first["id"]);
  EXPECT_EQ(proxied.items().back()->at("renamed"), true);
  EXPECT_EQ(storedJson().back()["name"], "My sub");

  // 404: the user's text with the status; nothing changes.
  const QString before = stored().value();
  // local still holds the list from before proxied saved its changes. This import and the next one
  // fail, so none of that older list is written over the newer one.
  EXPECT_EQ(importError(local.importText(subs.url("/gone"))), t().subNoAnswer(QStringLiteral("404")));
  EXPECT_EQ(stored().value(), before);
  // A body without usable links.
  subs.answers["/empty"] = {200, "nothing to see"};
  EXPECT_EQ(importError(local.importText(subs.url("/empty"))), t().noUsableConfig());
  EXPECT_EQ(stored().value(), before);
}

TEST_F(LocalServicesTest, OversizedSubscriptionBodyIsRefused) {
  test::TestServer big([](std::shared_ptr<test::TestConn> c, test::TestRequest) -> QCoro::Task<> {
    const QByteArray chunk(1 << 20, 'A');
    // The header announces four times the limit, 64 MiB, which the 64 chunks of 1 MiB would fill
    // if the client kept reading.
    c->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(qint64(LS::kMaxItemBytes) * 4) + "\r\n\r\n");
    for (int i = 0; i < 64 && !c->gone(); ++i) {
      c->write(chunk);
      // Waiting for the chunk to be sent keeps the body from piling up in the server's memory, and
      // lets gone() notice a client that has hung up.
      co_await c->drain();
    }
  });
  EXPECT_EQ(importError(local.importText(big.origin() + QStringLiteral("/huge"))), t().importTooLarge(QStringLiteral("16")));
  EXPECT_TRUE(local.items().empty());
}

TEST_F(LocalServicesTest, SubscriptionTimeOutIsPassedOnAndChangesNothing) {
  // Time moves only when the test calls advance, so the fetch timeout passes without a real wait.
  ManualClock clock;
  LocalServices local{deps(clock)};
  test::TestServer silent([](std::shared_ptr<test::TestConn> c, test::TestRequest) -> QCoro::Task<> {
    co_await c->waitGone();  // never answers
  });
  const QString url = silent.origin() + QStringLiteral("/slow");
  TaskProbe<QString> probe(local.importText(url));
  // The request has to reach the server before the clock moves. This makes sure that the fetch is
  // under way, so that its timeout is what the advance triggers.
  ASSERT_TRUE(spinUntil([&] { return silent.record().requests.size() == 1; }));
  clock.advance(LS::kFetchTimeoutMs);
  ASSERT_TRUE(spinUntil([&] { return probe.done(); }));
  // The timeout arrives as itself and isn't turned into an ImportError, so the caller can tell it
  // from a refused import.
  EXPECT_TRUE(isTimeout(probe.error()));
  EXPECT_TRUE(local.items().empty());
  EXPECT_FALSE(stored());

  // A refresh that times out keeps the record as it was.
  const Json record{{"id", -1001}, {"name", "S"}, {"servers", Json::array({{{"name", "old"}, {"link", "vless://x"}}})},
                    {"sub_url", toStd(url)}, {"sub_at", "2001-01-01T00:00:00.000"}};
  run(data.secure.write(keys::localServices, toJsonText(Json::array({record}))));
  const QString before = stored().value();
  LocalServices later{deps(clock)};
  run(later.load());
  TaskProbe<int> refresh(later.refreshSubs());
  ASSERT_TRUE(spinUntil([&] { return silent.record().requests.size() == 2; }));
  clock.advance(LS::kFetchTimeoutMs);
  ASSERT_TRUE(spinUntil([&] { return refresh.done(); }));
  // refreshSubs doesn't pass the timeout on as importText does. It reports 0 changed records, and
  // sub_at keeps its old value, so the subscription stays due.
  EXPECT_EQ(refresh.get(), 0);
  EXPECT_EQ(*later.items()[0], record);
  EXPECT_EQ(stored().value(), before);
}

TEST_F(LocalServicesTest, SubsJobRunsAfterEightSecondsAndEverySixHours) {
  ManualClock clock;
  LocalServices local{deps(clock)};
  SubServer subs;
  subs.answers["/fresh"] = {200, vless(QStringLiteral("f.example.com"), QStringLiteral("F2")).toUtf8()};
  subs.answers["/stale"] = {200, vless(QStringLiteral("s.example.com"), QStringLiteral("S2")).toUtf8()};
  // The times are counted back from the manual clock, so the age of a record doesn't depend on the
  // day the test runs.
  const auto at = [&](qint64 hoursAgo) {
    return toStd(clock.now().addSecs(-hoursAgo * 3600).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")));
  };
  const auto rec = [&](int id, const char* path, qint64 hoursAgo) {
    return Json{{"id", id}, {"name", path}, {"servers", Json::array()}, {"links", Json::array()}, {"sub_url", toStd(subs.url(path))}, {"sub_at", at(hoursAgo)}};
  };
  // Five and seven hours lie on either side of the limit, so the first run has to fetch one
  // subscription and leave the other alone.
  run(data.secure.write(keys::localServices, toJsonText(Json::array({rec(-1001, "/fresh", 5), rec(-1002, "/stale", 7)}))));
  int changedCalls = 0;
  bool signedIn = true;
  SubsJob job({.local = local,
               .clock = clock,
               .signedIn = [&] { return signedIn; },
               .localChanged = [&]() -> QCoro::Task<> {
                 ++changedCalls;
                 co_return;
               }});
  job.start();
  // One millisecond short of the first run. The empty list shows that start() itself doesn't load
  // anything.
  clock.advance(SubsJob::kFirstMs - 1);
  EXPECT_TRUE(local.items().empty());
  clock.advance(1);
  ASSERT_TRUE(spinUntil([&] { return changedCalls == 1; }));
  ASSERT_EQ(local.items().size(), 2u);  // loaded by the job itself
  EXPECT_EQ(subs.hits("/fresh"), 0);
  EXPECT_EQ(subs.hits("/stale"), 1);
  EXPECT_EQ(names(storedJson()[1]["servers"]), QStringList{QStringLiteral("S2")});
  // This record wasn't due, so saving the other one's result must leave it as it was.
  EXPECT_TRUE(storedJson()[0]["servers"].empty());

  // Six hours after start: the other one is due now (11 h old); this one was fetched 8 s in.
  clock.advance(SubsJob::kEveryMs - SubsJob::kFirstMs);
  ASSERT_TRUE(spinUntil([&] { return changedCalls == 2; }));
  EXPECT_EQ(subs.hits("/fresh"), 1);
  // It was fetched six hours less eight seconds ago, which isn't due yet. The other one was five
  // hours old at the start and is eleven by now.
  EXPECT_EQ(subs.hits("/stale"), 1);

  // Signed out: the refresh runs (both are due at twelve hours), the services list is not told.
  signedIn = false;
  const QString before = stored().value();
  clock.advance(SubsJob::kEveryMs);
  // changedCalls can't be waited for here, since it must not rise. The servers send the same links
  // as before, but the stored text still changes once the refresh has been saved.
  ASSERT_TRUE(spinUntil([&] { return stored().value() != before; }));
  spinFor(200);  // the rest of the run
  // This subscription was last fetched exactly six hours ago and counts as due, so the limit
  // itself is included.
  EXPECT_EQ(subs.hits("/fresh"), 2);
  EXPECT_EQ(subs.hits("/stale"), 2);
  EXPECT_EQ(changedCalls, 2);
  job.stop();
}

// Links the connection core cannot run are left out when the rest can be used, and the
// importer says how many and why; when none is left the import fails as before.
TEST_F(LocalServicesTest, LinksTheCoreCannotRunAreSkippedAndCounted) {
  const QString h2 = QStringLiteral("vless://%1@h.example.com:443?type=h2#H2").arg(kId);
  const QString obfs = QStringLiteral("ss://aes-128-gcm:pw@o.example.com:8388/?plugin=kcptun#K");
  const QString good = vless(QStringLiteral("a.example.com"), QStringLiteral("Good"));
  // The usable link stands between the two others, so a reader that stopped at the first bad link
  // would miss it. The name returned is the usual one; only skipped() tells that something was
  // left out.
  EXPECT_EQ(run(local.importText(h2 + QLatin1Char('\n') + good + QLatin1Char('\n') + obfs)), t().manualConfig());
  EXPECT_EQ(names(local.items().back()->at("servers")), QStringList{QStringLiteral("Good")});
  // One text for each link left out, in the order of the input, naming the kind of link and the
  // reason.
  EXPECT_EQ(local.skipped(), (QStringList{QStringLiteral("vless link: the \"h2\" transport was removed from Xray; this server cannot be used"),
                                          QStringLiteral("ss link: the plugin \"kcptun\" is not supported")}));
  // The next import starts its own count.
  run(local.importText(good));
  EXPECT_TRUE(local.skipped().isEmpty());
  // Nothing usable: the usual failure, and the reasons are still there to show.
  EXPECT_EQ(importError(local.importText(h2)), t().noUsableConfig());
  // A failed import starts a new count as well: one reason for this link, with nothing left from
  // the first import.
  EXPECT_EQ(local.skipped().size(), 1);
}

TEST_F(LocalServicesTest, SubscriptionUrlsInAnyLetterCase) {
  for (const char* url : {"https://s.example.com/x", "HTTPS://S.EXAMPLE.COM/x", "Http://s.example.com", "http://a"})
    EXPECT_TRUE(local_import::isSubscription(QString::fromLatin1(url))) << url;
  for (const char* text : {"https:/s.example.com", "vless://x@h:1", "ahttps://s.example.com", ""})
    EXPECT_FALSE(local_import::isSubscription(QString::fromLatin1(text))) << text;
  SubServer subs;
  subs.answers["/sub"] = {200, b64({vless(QStringLiteral("a.example.com"), QStringLiteral("A"))})};
  const QString upper = subs.url("/sub").replace(QStringLiteral("http://"), QStringLiteral("HTTP://"));
  EXPECT_EQ(run(local.importText(upper)), t().subName(QStringLiteral("127.0.0.1")));
  EXPECT_EQ(subs.hits("/sub"), 1);
  // The URL is stored as the user wrote it. Only the recognition ignores the case of the scheme.
  EXPECT_EQ(local.items().back()->at("sub_url"), toStd(upper));
  // A file whose text is such a URL is a subscription too.
  EXPECT_EQ(run(local.importBytes(QStringLiteral("sub.txt"), ("  " + upper + "\n").toUtf8())).first, t().subName(QStringLiteral("127.0.0.1")));
  EXPECT_EQ(subs.hits("/sub"), 2);
}

TEST_F(LocalServicesTest, WireGuardEntriesOfOneNameInDifferentFoldersStayApart) {
  const QByteArray zip = test::makeZip({
      {QStringLiteral("de/wg0.conf"), wgText(QStringLiteral("de.example.com:1")).toUtf8()},
      {QStringLiteral("nl/wg0.conf"), wgText(QStringLiteral("nl.example.com:2")).toUtf8()},
      {QStringLiteral("Tehran.conf"), wgText(QStringLiteral("t.example.com:3")).toUtf8()},
  });
  run(local.importBytes(QStringLiteral("all.zip"), zip));
  const Json& servers = local.items().back()->at("servers");
  // The two files named wg0 would clash, so each gets its folder in front. "Tehran" is unique in
  // the archive and keeps its short name.
  EXPECT_EQ(names(servers), (QStringList{QStringLiteral("de/wg0"), QStringLiteral("nl/wg0"), QStringLiteral("Tehran")}));
  EXPECT_EQ(WgConfig::parseLink(jsonText(servers[1], "link")).host, QStringLiteral("nl.example.com"));
}

// Entries whose names come out the same get numbers no other entry has.
TEST_F(LocalServicesTest, WireGuardEntriesOfOneNameAreNumberedApart) {
  const QByteArray zip = test::makeZip({
      {QStringLiteral("wg.conf"), wgText(QStringLiteral("one.example.com:1")).toUtf8()},
      {QStringLiteral("wg.Conf"), wgText(QStringLiteral("two.example.com:2")).toUtf8()},
      {QStringLiteral("wg.CONF"), wgText(QStringLiteral("three.example.com:3")).toUtf8()},
      {QStringLiteral("wg (2).conf"), wgText(QStringLiteral("four.example.com:4")).toUtf8()},
  });
  run(local.importBytes(QStringLiteral("same.zip"), zip));
  const Json& servers = local.items().back()->at("servers");
  // The first three files all come out as "wg". The second takes "wg (2)" and the third "wg (3)".
  // The fourth is called "wg (2)" by its own file name, finds that taken and becomes "wg (2) (2)".
  EXPECT_EQ(names(servers), (QStringList{QStringLiteral("wg"), QStringLiteral("wg (2)"), QStringLiteral("wg (3)"),
                                         QStringLiteral("wg (2) (2)")}));
  // The names were changed, but each server must still carry the configuration of its own file, so
  // the third name leads to the third file's host.
  EXPECT_EQ(WgConfig::parseLink(jsonText(servers[2], "link")).host, QStringLiteral("three.example.com"));
}

TEST_F(LocalServicesTest, AWireGuardFileWithSeveralPeersGivesOneServerPerPeer) {
  const QString kPsk = QStringLiteral("FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=");
  // The value in %3 is both the first peer's pre-shared key and the second peer's public key, and
  // only the first peer has a PresharedKey line. A value carried from one section into the next
  // would show in the checks below.
  const QString text = QStringLiteral(
      "[Interface]\nPrivateKey = %1\nAddress = 10.7.0.2/32\n\n"
      "[Peer]\n# first\nPublicKey = %2\nPresharedKey = %3\nEndpoint = one.example.com:1\nAllowedIPs = 10.0.0.0/8\n\n"
      "[Peer]\nPublicKey = %3\nEndpoint = two.example.com:2\nAllowedIPs = 0.0.0.0/0\n").arg(kPriv, kPub, kPsk);
  EXPECT_EQ(run(local.importBytes(QStringLiteral("Office.conf"), text.toUtf8())), (QPair<QString, int>{QStringLiteral("Office"), 2}));
  const Json& servers = local.items().back()->at("servers");
  // The servers are numbered in the order of the peer sections. A file with a single peer keeps
  // its plain name, as "Home" does in an earlier test.
  EXPECT_EQ(names(servers), (QStringList{QStringLiteral("Office (1)"), QStringLiteral("Office (2)")}));
  // Each tunnel has its own peer's key, endpoint, pre-shared key and routes, nothing mixed.
  const WgConfig one = WgConfig::parseLink(jsonText(servers[0], "link"));
  const WgConfig two = WgConfig::parseLink(jsonText(servers[1], "link"));
  EXPECT_EQ(one.publicKey, kPub);
  EXPECT_EQ(one.host, QStringLiteral("one.example.com"));
  EXPECT_EQ(one.preSharedKey, kPsk);
  EXPECT_EQ(one.allowedIps, QStringList{QStringLiteral("10.0.0.0/8")});
  EXPECT_EQ(two.publicKey, kPsk);
  EXPECT_EQ(two.host, QStringLiteral("two.example.com"));
  // The second peer has no PresharedKey line, so the value must be absent and not taken over from
  // the first.
  EXPECT_FALSE(two.preSharedKey.has_value());
  EXPECT_EQ(two.allowedIps, QStringList{QStringLiteral("0.0.0.0/0")});
  // The interface section belongs to both tunnels, so its key and address have to reach each of
  // them. One is checked on the first and the other on the second.
  EXPECT_EQ(one.privateKey, kPriv);
  EXPECT_EQ(two.addresses, QStringList{QStringLiteral("10.7.0.2/32")});
}

TEST_F(LocalServicesTest, AWireGuardValueSingBoxCannotTakeIsNamed) {
  const QString base = wgText();
  struct Case {
    QString text;
    const char* line;
  };
  // QString(base) makes a copy because replace() changes the string it is called on, and each case
  // needs the original text. The bad values are out of range: a negative MTU, a keepalive above
  // the 16-bit limit of 65535, an IPv4 prefix longer than 32 bits, and a route that isn't an
  // address.
  for (const Case& c : {
           Case{QString(base).replace(QStringLiteral("[Peer]"), QStringLiteral("MTU = -1\n[Peer]")), "MTU = -1"},
           Case{base + QStringLiteral("PersistentKeepalive = 70000\n"), "PersistentKeepalive = 70000"},
           Case{QString(base).replace(QStringLiteral("10.7.0.2/32"), QStringLiteral("10.7.0.2/40")), "Address = 10.7.0.2/40"},
           Case{QString(base).replace(QStringLiteral("0.0.0.0/0"), QStringLiteral("0.0.0.0/0, everything")), "AllowedIPs = everything"},
       }) {
    EXPECT_EQ(importError(local.importBytes(QStringLiteral("bad.conf"), c.text.toUtf8())), t().wgBadValue(QString::fromLatin1(c.line)))
        << c.line;
  }
  EXPECT_TRUE(local.items().empty());
}
