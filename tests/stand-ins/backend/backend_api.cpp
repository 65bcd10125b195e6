/*
 * Answers an app's HTTP requests from a JSON "world" held in memory: accounts, services, notices
 * and files. A request enters through the handler into serve, which logs it and looks for a
 * matching script; unless the script supplies the answer or stalls, serve builds a Call and route
 * passes it to the API, the controls, a subscription link, a file or a page. The object and its
 * running requests share one State through a shared pointer, so a request that is still waiting
 * can finish after the object is gone. load checks a world before storing it, and the handlers
 * rely on the shape that check establishes.
 */
#include "backend_api.h"

#include <qrencode.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <deque>

#include "kit/async.h"
#include "kit/settings.h"

namespace kestro::test {

using Headers = QList<QPair<QByteArray, QByteArray>>;

namespace {

// An answer not yet written to the connection. serve needs it in this form because a Cut script
// announces the full body size but sends only part of the body.
struct Reply {
  int status = 200;
  QByteArray body;
  Headers headers;
};

Reply json(int status, const Json& value) {
  return {status, toJsonBytes(value), {{"Content-Type", "application/json; charset=utf-8"}}};
}
Reply error(int status, const char* text) { return json(status, Json{{"error", text}}); }
// Title and text are escaped here, so callers pass plain text; the web app page puts the request's
// own path into it.
Reply html(int status, const QString& title, const QString& text) {
  const QByteArray page = "<!doctype html><html lang=\"fa\" dir=\"rtl\"><head><meta charset=\"utf-8\"><title>" +
                          title.toHtmlEscaped().toUtf8() + "</title></head><body><h1>" + title.toHtmlEscaped().toUtf8() +
                          "</h1><p>" + text.toHtmlEscaped().toUtf8() + "</p></body></html>";
  return {status, page, {{"Content-Type", "text/html; charset=utf-8"}}};
}

// Surrounding spaces and letter case do not count in an address. Both sides of a comparison must
// pass through here, as must an address stored with a token.
QString normEmail(const QString& e) { return e.trimmed().toLower(); }
// A JSON string as text (empty for anything else).
QString jstr(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }

// URL-safe random text of n characters from the system's secure source.
QString randomText(int n) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  QString out;
  // sizeof counts the terminating zero, hence the minus one: 62 characters give sizeof 63, and
  // bounded(62) yields an index from 0 to 61.
  for (int i = 0; i < n; ++i) out += QLatin1Char(kChars[QRandomGenerator::system()->bounded(int(sizeof kChars - 1))]);
  return out;
}

// "{origin}" in every string of the value.
Json expand(const Json& v, const std::string& origin) {
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    // The search goes on behind the inserted origin, so an origin that itself held the placeholder
    // could not make this loop forever. The 8 is the length of "{origin}".
    for (size_t at = s.find("{origin}"); at != std::string::npos; at = s.find("{origin}", at + origin.size()))
      s.replace(at, 8, origin);
    return s;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& e : v) out.push_back(expand(e, origin));
    return out;
  }
  // Only values are expanded; the keys are taken over as they are. Numbers, booleans and null fall
  // through to the last line unchanged.
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = expand(it.value(), origin);
    return out;
  }
  return v;
}

// A value shown with only its first four characters.
QString maskPart(const QString& v) { return v.size() <= 4 ? QStringLiteral("…") : v.left(4) + QStringLiteral("…"); }

// Throws WorldError at the first thing that does not fit. The handlers read fields such as a
// notice's id without testing them again, so a field they come to rely on needs its test here.
void checkWorld(const Json& w) {
  if (!w.is_object()) throw WorldError(QStringLiteral("the world is not a JSON object"));
  // A world without "accounts" counts as one with none; load later adds the empty array that the
  // other code iterates over.
  const Json accounts = w.value("accounts", Json::array());
  if (!accounts.is_array()) throw WorldError(QStringLiteral("\"accounts\" is not an array"));
  QStringList emails;
  for (size_t i = 0; i < accounts.size(); ++i) {
    const Json& a = accounts[i];
    // Accounts are counted from 1 in the messages, so the first element of the array is "account
    // 1".
    const QString where = QStringLiteral("account %1").arg(i + 1);
    if (!a.is_object()) throw WorldError(where + QStringLiteral(" is not an object"));
    if (!a.contains("email") || !a["email"].is_string() || normEmail(jstr(a["email"])).isEmpty())
      throw WorldError(where + QStringLiteral(" has no \"email\""));
    const QString email = normEmail(jstr(a["email"]));
    // Compared in normalized form, since the account lookup returns the first match and a second
    // entry with the same address could never be reached.
    if (emails.contains(email)) throw WorldError(where + QStringLiteral(": \"%1\" is there twice").arg(email));
    emails << email;
    // Null counts as absent for these three, so a world may spell out that an account has no
    // password or no second step.
    for (const char* key : {"password", "totp", "google_code"})
      if (a.contains(key) && !a[key].is_string() && !a[key].is_null())
        throw WorldError(where + QStringLiteral(": \"%1\" is not a string").arg(QLatin1String(key)));
    if (a.contains("me") && !a["me"].is_object()) throw WorldError(where + QStringLiteral(": \"me\" is not an object"));
    // A missing or null list is allowed. The integer id is required because findService picks a
    // service by it and the service paths carry it as digits.
    for (const char* key : {"services", "wireguard"}) {
      if (!a.contains(key) || a[key].is_null()) continue;
      if (!a[key].is_array()) throw WorldError(where + QStringLiteral(": \"%1\" is not an array").arg(QLatin1String(key)));
      for (const Json& s : a[key])
        if (!s.is_object() || !s.contains("id") || !s["id"].is_number_integer())
          throw WorldError(where + QStringLiteral(": an item of \"%1\" has no integer \"id\"").arg(QLatin1String(key)));
    }
    if (a.contains("renew") && !a["renew"].is_object()) throw WorldError(where + QStringLiteral(": \"renew\" is not an object"));
  }
  if (w.contains("notices") && !w["notices"].is_array()) throw WorldError(QStringLiteral("\"notices\" is not an array"));
  for (const Json& n : w.value("notices", Json::array()))
    if (!n.is_object() || !n.contains("id") || !n["id"].is_number_integer())
      throw WorldError(QStringLiteral("a notice has no integer \"id\""));
  // Null means there is none: the banner is then answered as null, the Windows release as 404, and
  // the mirrors list is left unsigned.
  for (const char* key : {"banner", "windows_latest", "mirrors"})
    if (w.contains(key) && !w[key].is_null() && !w[key].is_object())
      throw WorldError(QStringLiteral("\"%1\" is neither an object nor null").arg(QLatin1String(key)));
  if (w.contains("files") && !w["files"].is_object()) throw WorldError(QStringLiteral("\"files\" is not an object"));
  const Json files = w.value("files", Json::object());
  // Paths start with a slash because route compares them with the request's path as it came.
  // Content that is not text goes in through setFile instead.
  for (const auto& [path, content] : files.items())
    if (!content.is_string() || path.empty() || path[0] != '/')
      throw WorldError(QStringLiteral("the file \"%1\" needs a path from / and text").arg(fromStd(path)));
  if (w.contains("options") && !w["options"].is_object()) throw WorldError(QStringLiteral("\"options\" is not an object"));
}

}  // namespace

// Draws the text as a black and white PNG. An empty result means that no code could be made, which
// serviceAction turns into a 500.
QByteArray qrPng(const QByteArray& text) {
  QRcode* code = QRcode_encodeString(text.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!code) return {};
  // A border of 4 modules on every side and 6 pixels to a module: a code 21 modules wide gives an
  // image of (21 + 8) * 6 = 174 pixels a side.
  const int n = code->width, border = 4, scale = 6;
  QImage image((n + 2 * border) * scale, (n + 2 * border) * scale, QImage::Format_Grayscale8);
  image.fill(255);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (code->data[y * n + x] & 1)
        for (int dy = 0; dy < scale; ++dy) {
          // The row is asked for by scanLine because QImage may pad its rows, so an offset
          // computed from the width alone could miss. In this format a pixel is one byte, and 0 is
          // black.
          uchar* row = image.scanLine((y + border) * scale + dy);
          for (int dx = 0; dx < scale; ++dx) row[(x + border) * scale + dx] = 0;
        }
  // The library allocated the code and has to free it; nothing may read code->data or code->width
  // after this.
  QRcode_free(code);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return png;
}

// Looks the name up in lower case, which is how entryOf expects and keeps them. A header that is
// absent and one that is empty give the same result.
QByteArray ServedRequest::header(const QByteArray& name) const {
  auto it = headers.find(name.toLower());
  return it == headers.end() ? QByteArray() : it->second;
}

// Builds the readable log line of a request. Keys, tokens and codes are shortened by maskPart, so
// that two of them can still be told apart without being written out.
QString ServedRequest::line() const {
  QString target = QString::fromUtf8(this->target);
  // Only the key segment is shortened and a query behind it stays: "/sub/abcdefgh?x=1" is shown as
  // "/sub/abcd…?x=1".
  static const QRegularExpression sub(QStringLiteral("^/sub/([^/?]+)"));
  if (const auto m = sub.match(target); m.hasMatch())
    target = QStringLiteral("/sub/") + maskPart(m.captured(1)) + target.mid(m.capturedEnd(1));
  // The status stays 0 until finish records one, so a request that is stalled or still waiting
  // shows as "held".
  QString out = QString::fromUtf8(method) + QLatin1Char(' ') + target + QStringLiteral(" → ") +
                (status ? QString::number(status) : QStringLiteral("held"));
  if (!host.isEmpty()) out += QStringLiteral(" host=") + QString::fromUtf8(host);
  const QByteArray token = header("x-kestro-app");
  if (!token.isEmpty()) out += QStringLiteral(" app=") + maskPart(QString::fromUtf8(token));
  // The offset 9 used below is the length of "x-kestro-", which leaves "platform=" and "version="
  // in the line. A prefix of another length needs another offset.
  for (const char* name : {"x-kestro-platform", "x-kestro-version"})
    if (const QByteArray v = header(name); !v.isEmpty())
      out += QLatin1Char(' ') + QString::fromLatin1(name + 9) + QLatin1Char('=') + QString::fromUtf8(v);
  if (const QByteArray ua = header("user-agent"); !ua.isEmpty()) out += QStringLiteral(" ua=\"") + QString::fromUtf8(ua) + '"';
  if (body.isEmpty()) return out;
  // A body that is not a JSON object is given by its size alone.
  std::optional<Json> value = tryParseJson(body);
  if (!value || !value->is_object()) return out + QStringLiteral(" body=%1 bytes").arg(body.size());
  // The masking works on the parsed copy and must come before the text is made from it; the logged
  // body keeps its real values for tests to compare.
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (it.key() == "password")
      it.value() = "***";
    else if ((it.key() == "code" || it.key() == "totp" || it.key() == "token") && it.value().is_string())
      it.value() = toStd(maskPart(jstr(it.value())));
  }
  QString shown = toJsonText(*value);
  // Shortened only after masking, so the cut falls in text that is already masked.
  if (shown.size() > 300) shown = shown.left(300) + QStringLiteral("…");
  return out + QStringLiteral(" body=") + shown;
}

// ---- state --------------------------------------------------------------------------------

struct BackendApiStandIn::State {
  // Answer replaces the reply and skips route; Stall sends nothing until the client leaves; Hold
  // waits for release and is then answered as usual; Cut runs route but sends only the start of
  // the body.
  enum class Kind { Answer, Stall, Hold, Cut };
  struct Script {
    QString path;
    Kind kind = Kind::Answer;
    ScriptedAnswer answer;
    // How many matching requests the script still takes. serve removes it when the count reaches
    // 0; one that starts at 0 or below is never counted down and stays until the scripts are
    // cleared.
    int left = 1;
    qint64 cutAfter = 0;  // Cut: the body's bytes sent
    bool cutCloses = false;
  };
  // The path is the one given to hold, not the request's own, so release and held must be called
  // with that same text.
  struct Held {
    QString path;
    Deferred<> go;
  };
  struct TgCode {
    enum Status { Waiting, Confirmed, Refused } status = Waiting;
    QString email;
    qint64 bornMs = 0;
    int polls = 0;
    // Set by expireTelegram to end a code before its time; tgPoll treats it like an age beyond
    // tgTtlMs.
    bool expired = false;
  };

  Json world = Json::object();
  // Files set at run time, byte for byte (programs among them).
  std::map<QString, QByteArray> files;
  // The signed list as bytes, empty while there is none. load does not touch it, so after loading
  // a world with another list signMirrorsWith has to be called again.
  QByteArray mirrorsDoc;
  // Holds addresses rather than pointers to accounts, since an account's place in memory does not
  // outlast a change of the world.
  std::map<QString, QString> tokens;  // token → e-mail
  std::map<QString, TgCode> tg;
  // The codes in order of issue, which the map, sorted by code, cannot give. A code stays here
  // after it has left tg, so readers must look each one up there.
  QStringList tgOrder;
  // Only bump moves these counters; load and a stamp set as text leave them. After two account
  // bumps and a load the stamp reads a1-m1, yet the next account bump makes it a4-m1.
  int stampAccount = 1, stampMessages = 1;
  QString stamp = QStringLiteral("a1-m1");
  std::vector<Deferred<>> stampWaiters;
  qint64 stampHoldMs = 40'000;
  int tgConfirmAfterPolls = 0;
  qint64 tgTtlMs = 600'000;
  // Kept in the order they were added; serve takes the first that matches, so two scripts for one
  // path are used up one after the other.
  std::deque<Script> scripts;
  std::vector<Held> held;
  QList<ServedRequest> log;
  // Runs parallel to log, index for index, and lets finish find a request's entry by id. Both
  // lists must be changed together.
  QList<quint64> logIds;
  quint64 serial = 0;
  std::function<void(const ServedRequest&)> onServed;

  // Returns a pointer into the world, or null for an unknown address. It is good only until the
  // accounts are replaced, so do not keep it across a load or a co_await.
  Json* account(const QString& email) {
    const QString want = normEmail(email);
    for (Json& a : world["accounts"])
      if (normEmail(jstr(a["email"])) == want) return &a;
    return nullptr;
  }
  void wakeStamp() {
    // The list is emptied before anyone is woken, so a request that starts waiting meanwhile lands
    // in the fresh list and does not disturb this loop.
    for (Deferred<>& d : std::exchange(stampWaiters, {})) d.resolve();
  }
  void setStamp(QString s) {
    // Setting the same stamp again wakes nobody. A new one is stored before the waiters run,
    // because stampPoll reads it as soon as it resumes.
    if (s == stamp) return;
    stamp = std::move(s);
    wakeStamp();
  }
  // Raises one of the two counters and builds the stamp from both: from a1-m1, bump(true) gives
  // a1-m2 and bump(false) gives a2-m1.
  void bump(bool messages) {
    (messages ? stampMessages : stampAccount)++;
    setStamp(QStringLiteral("a%1-m%2").arg(stampAccount).arg(stampMessages));
  }
  // An account may hold several tokens at once; a new one does not end the earlier ones.
  QString issueToken(const QString& email) {
    const QString token = randomText(43);
    tokens[token] = normEmail(email);
    return token;
  }
};

BackendApiStandIn::BackendApiStandIn(const Json& world) : _s(std::make_shared<State>()) { load(world); }

// Lets the held requests and the stamp waiters go, so that their coroutines can run to an end
// instead of waiting for calls that can no longer come.
BackendApiStandIn::~BackendApiStandIn() {
  _s->scripts.clear();
  release();
  _s->wakeStamp();
}

// Throws WorldError for a file that cannot be read, is not JSON or does not fit, with the path in
// the message each time. The result has passed checkWorld, though load checks it again.
Json BackendApiStandIn::readWorld(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) throw WorldError(QStringLiteral("cannot read %1: %2").arg(path, f.errorString()));
  Json w;
  try {
    w = parseJson(f.readAll());
  } catch (const JsonError& e) {
    throw WorldError(QStringLiteral("%1 is not JSON: %2").arg(path, e.message()));
  }
  try {
    checkWorld(w);
  } catch (const WorldError& e) {
    throw WorldError(path + QStringLiteral(": ") + e.message());
  }
  return w;
}

void BackendApiStandIn::load(const Json& world) {
  // Null stands for an empty world, one without accounts, notices or files.
  Json w = world.is_null() ? Json::object() : world;
  // Checked before anything is changed: a world that does not fit throws and leaves the previous
  // one in service.
  checkWorld(w);
  if (!w.contains("accounts")) w["accounts"] = Json::array();
  State& s = *_s;
  s.world = std::move(w);
  // Sign-ins and Telegram codes belong to the old world and end with it. Scripts, held requests,
  // the log and files set at run time are kept.
  s.tokens.clear();
  s.tg.clear();
  s.tgOrder.clear();
  const Json options = s.world.value("options", Json::object());
  // Without options a poll is held for 40 seconds, a Telegram code lasts ten minutes, and no code
  // is confirmed by polling alone.
  s.stampHoldMs = options.value("stamp_hold_ms", qint64(40'000));
  s.tgConfirmAfterPolls = options.value("tg_confirm_after_polls", 0);
  s.tgTtlMs = options.value("tg_code_ttl_ms", qint64(600'000));
  // Comes last, since a changed stamp wakes the waiting polls, and they look up their account and
  // support count in the world just stored.
  s.setStamp(s.world.contains("stamp") && s.world["stamp"].is_string() ? jstr(s.world["stamp"]) : QStringLiteral("a1-m1"));
}

// Signs the list as it stands now and keeps the result. Without a list the document becomes empty
// and the mirrors paths answer 404.
void BackendApiStandIn::signMirrorsWith(const SigningKey& key) {
  const Json list = _s->world.value("mirrors", Json());
  _s->mirrorsDoc = list.is_object() ? toJsonBytes(key.document(list)) : QByteArray();
}

// ---- scripting ----------------------------------------------------------------------------

void BackendApiStandIn::script(const QString& path, ScriptedAnswer answer, int times) {
  _s->scripts.push_back({path, State::Kind::Answer, std::move(answer), times});
}
void BackendApiStandIn::cut(const QString& path, qint64 bytes, bool close, int times) {
  State::Script script{path, State::Kind::Cut, {}, times};
  script.cutAfter = bytes;
  script.cutCloses = close;
  _s->scripts.push_back(script);
}
// A file set here wins over one of the same path in the world's "files", both when it is served
// and when its hash is worked out.
void BackendApiStandIn::setFile(const QString& path, const QByteArray& bytes) { _s->files[path] = bytes; }
void BackendApiStandIn::stall(const QString& path, int times) { _s->scripts.push_back({path, State::Kind::Stall, {}, times}); }
void BackendApiStandIn::hold(const QString& path, int times) { _s->scripts.push_back({path, State::Kind::Hold, {}, times}); }
// Counts requests that have arrived and are waiting, not scripts that are still to be used. A test
// can watch this before it calls release; an empty path counts them all.
int BackendApiStandIn::held(const QString& path) const {
  int n = 0;
  for (const State::Held& h : _s->held)
    if (path.isEmpty() || h.path == path) ++n;
  return n;
}
void BackendApiStandIn::release(const QString& path) {
  std::vector<State::Held> keep;
  // The released requests go on to route, so they are answered from the world as it is at release,
  // not as it was on arrival. The others stay held in their order.
  for (State::Held& h : std::exchange(_s->held, {})) {
    if (path.isEmpty() || h.path == path)
      h.go.resolve();
    else
      keep.push_back(h);
  }
  _s->held = std::move(keep);
}
void BackendApiStandIn::clearScripts() { _s->scripts.clear(); }

// ---- world at run time --------------------------------------------------------------------

QString BackendApiStandIn::stamp() const { return _s->stamp; }
void BackendApiStandIn::setStamp(const QString& stamp) { _s->setStamp(stamp); }
void BackendApiStandIn::bumpStamp(bool messages) { _s->bump(messages); }
// Applies to polls that start waiting after this; one already waiting keeps the timer it set.
void BackendApiStandIn::setStampHoldMs(qint64 ms) { _s->stampHoldMs = ms; }
// Leaves the stamp alone, so a waiting poll is not woken; a test that wants the app to notice has
// to bump the stamp itself.
void BackendApiStandIn::addNotice(const Json& notice) {
  if (!notice.is_object() || !notice.contains("id") || !notice["id"].is_number_integer())
    throw WorldError(QStringLiteral("a notice needs an integer \"id\""));
  if (!_s->world.contains("notices")) _s->world["notices"] = Json::array();
  _s->world["notices"].push_back(notice);
}
void BackendApiStandIn::setBanner(const Json& banner) { _s->world["banner"] = banner; }
void BackendApiStandIn::setWindowsLatest(const Json& record) { _s->world["windows_latest"] = record; }

const Json* BackendApiStandIn::account(const QString& email) const { return _s->account(email); }

// Runs the edit on the stored account itself. It should keep "email" and the shape of the lists,
// as the account is not checked again.
void BackendApiStandIn::editAccount(const QString& email, const std::function<void(Json&)>& edit) {
  Json* a = _s->account(email);
  if (!a) throw WorldError(QStringLiteral("no account %1").arg(email));
  edit(*a);
  // Comes after the edit, so a poll woken by the new stamp finds the changed account.
  _s->bump(false);
}
void BackendApiStandIn::setMe(const QString& email, const Json& me) {
  editAccount(email, [&](Json& a) { a["me"] = me; });
}
void BackendApiStandIn::setServices(const QString& email, const Json& items) {
  editAccount(email, [&](Json& a) { a["services"] = items; });
}
// An empty array and null differ here: the first is answered with an empty list, the second with
// 404.
void BackendApiStandIn::setWireguard(const QString& email, const Json& items) {
  editAccount(email, [&](Json& a) { a["wireguard"] = items; });
}
void BackendApiStandIn::setSupport(const QString& email, int count) {
  Json* a = _s->account(email);
  if (!a) throw WorldError(QStringLiteral("no account %1").arg(email));
  (*a)["support"] = count;
  // The support count belongs to the messages half of the stamp, unlike the changes that go
  // through editAccount.
  _s->bump(true);
}

// ---- sign-in ------------------------------------------------------------------------------

QString BackendApiStandIn::signIn(const QString& email) {
  // An unknown address gets an empty string and no token is stored.
  if (!_s->account(email)) return {};
  return _s->issueToken(email);
}
std::optional<QString> BackendApiStandIn::accountOf(const QString& token) const {
  auto it = _s->tokens.find(token);
  if (it == _s->tokens.end()) return std::nullopt;
  return it->second;
}
QStringList BackendApiStandIn::pendingTelegramCodes() const {
  QStringList out;
  // Oldest first. Age is judged only when a code is polled, so one that has outlived its time is
  // still listed until then.
  for (const QString& c : _s->tgOrder)
    if (auto it = _s->tg.find(c); it != _s->tg.end() && it->second.status == State::TgCode::Waiting) out << c;
  return out;
}
// Only marks the code; the token is made by the next poll. A confirmed code is no longer subject
// to expiry, so confirming one that is past its time still signs in.
bool BackendApiStandIn::confirmTelegram(const QString& code, const QString& email) {
  auto it = _s->tg.find(code);
  if (it == _s->tg.end() || !_s->account(email)) return false;
  it->second.status = State::TgCode::Confirmed;
  it->second.email = normEmail(email);
  return true;
}
bool BackendApiStandIn::refuseTelegram(const QString& code) {
  auto it = _s->tg.find(code);
  if (it == _s->tg.end()) return false;
  it->second.status = State::TgCode::Refused;
  return true;
}
// Has no effect on a code that is already confirmed, because tgPoll looks at expiry only for the
// others.
bool BackendApiStandIn::expireTelegram(const QString& code) {
  auto it = _s->tg.find(code);
  if (it == _s->tg.end()) return false;
  it->second.expired = true;
  return true;
}

// ---- log ----------------------------------------------------------------------------------

QList<ServedRequest> BackendApiStandIn::log() const { return _s->log; }
QList<ServedRequest> BackendApiStandIn::served(const QString& path) const {
  QList<ServedRequest> out;
  for (const ServedRequest& r : _s->log)
    if (QString::fromUtf8(r.path()) == path) out << r;
  return out;
}
// A request still running has no entry after this; finish then records nothing and does not call
// the onServed function.
void BackendApiStandIn::clearLog() {
  _s->log.clear();
  _s->logIds.clear();
}
void BackendApiStandIn::onServed(std::function<void(const ServedRequest&)> fn) { _s->onServed = std::move(fn); }

// ---- serving ------------------------------------------------------------------------------

namespace {

using State = BackendApiStandIn::State;

struct Call {
  // References the request in serve's frame, so a Call must not outlive serve. Because serve
  // awaits route, the coroutines that take it by reference may suspend.
  const TestRequest& r;
  QString path;  // without query
  QUrlQuery query;
  std::string origin;
  // serve stores any JSON that parses here, an array too, so handlers test is_object before they
  // read fields.
  Json body;  // the request's JSON object, or null
};

// None when the header is missing, the token is unknown or its account is no longer in the world;
// the caller answers these alike.
std::optional<QString> tokenAccount(State& s, const Call& c) {
  const QString token = QString::fromUtf8(c.r.header("x-kestro-app"));
  if (token.isEmpty()) return std::nullopt;
  auto it = s.tokens.find(token);
  if (it == s.tokens.end() || !s.account(it->second)) return std::nullopt;
  return it->second;
}

// The signed_out flag sets this apart from an ordinary refusal that carries only an error text.
Reply signedOut() { return json(401, Json{{"signed_out", true}, {"error", BackendApiStandIn::kSignedOut}}); }

// The service of the account with this id, among its services and its WireGuard services.
Json* findService(Json& account, qint64 id) {
  // "services" is searched first, so an id found in both lists means the one there. The pointer
  // leads into the world, which lets rotate write through it.
  for (const char* key : {"services", "wireguard"}) {
    if (!account.contains(key) || !account[key].is_array()) continue;
    for (Json& s : account[key])
      if (s.value("id", qint64(-1)) == id) return &s;
  }
  return nullptr;
}

// Integers are read as text too, so a code sent as 123456 equals "123456". Everything else gives
// an empty string, which callers treat as missing.
QString text(const Json& body, const char* key) {
  if (!body.is_object() || !body.contains(key)) return {};
  const Json& v = body[key];
  if (v.is_string()) return jstr(v);
  if (v.is_number_integer()) return QString::number(v.get<qint64>());
  return {};
}

// Two-step code check shared by the e-mail and the browser sign-in; none when it passes.
std::optional<Reply> totpCheck(const Json& account, const QString& given) {
  // An account without a "totp" text has no second step and passes. Otherwise a missing code and a
  // wrong one get different texts but the same 409 with the totp flag, by which a client can ask
  // for the code.
  const QString want = account.contains("totp") && account["totp"].is_string() ? jstr(account["totp"]) : QString();
  if (want.isEmpty()) return std::nullopt;
  if (given.trimmed().isEmpty()) return json(409, Json{{"totp", true}, {"error", BackendApiStandIn::kTotpNeeded}});
  if (given.trimmed() != want) return json(409, Json{{"totp", true}, {"error", BackendApiStandIn::kTotpWrong}});
  return std::nullopt;
}

Reply tgPoll(State& s, const Call& c) {
  const QString code = text(c.body, "code");
  auto it = s.tg.find(code);
  if (code.isEmpty() || it == s.tg.end()) return error(409, BackendApiStandIn::kTgUnknown);
  State::TgCode& t = it->second;
  // The limit itself still counts as in time: with 600,000 ms a code is good at exactly that age
  // and expired one millisecond later.
  const bool expired = t.expired || QDateTime::currentMSecsSinceEpoch() - t.bornMs > s.tgTtlMs;
  // Tested before refusal, so a code that is both refused and expired reports expiry. Both answers
  // remove the code, and a further poll finds it unknown.
  if (t.status != State::TgCode::Confirmed && expired) {
    s.tg.erase(it);
    return error(409, BackendApiStandIn::kTgExpired);
  }
  if (t.status == State::TgCode::Refused) {
    s.tg.erase(it);
    return error(409, BackendApiStandIn::kTgRefused);
  }
  ++t.polls;
  // With tg_confirm_after_polls at 3, two polls answer an empty object and the third confirms the
  // code and gets the token at once. It needs an account whose "telegram" is true; without one the
  // code goes on waiting.
  if (t.status == State::TgCode::Waiting && s.tgConfirmAfterPolls > 0 && t.polls >= s.tgConfirmAfterPolls) {
    for (const Json& a : s.world["accounts"])
      if (a.value("telegram", false)) {
        t.status = State::TgCode::Confirmed;
        t.email = normEmail(jstr(a["email"]));
        break;
      }
  }
  // An empty object tells the client to keep polling.
  if (t.status != State::TgCode::Confirmed) return json(200, Json::object());
  // Copied before the erase, since t refers to the entry that the erase destroys.
  const QString email = t.email;
  s.tg.erase(it);  // a code signs in once
  return json(200, Json{{"token", toStd(s.issueToken(email))}});
}

Reply renew(const Json& account, const Json& service, qint64 id, const Call& c) {
  const Json records = account.value("renew", Json::object());
  const std::string key = std::to_string(id);
  // A record in the account's "renew", keyed by the id as text, wins even when the service itself
  // is not renewable. A link missing from it is answered as null.
  if (records.contains(key) && records[key].is_object()) {
    const Json& r = records[key];
    return json(200, expand(Json{{"site", r.value("site", Json())}, {"bot", r.value("bot", Json())}}, c.origin));
  }
  if (!service.value("renew", false)) return error(409, "این سرویس از برنامه تمدید نمی‌شود");
  const QString bot = QStringLiteral("https://%1/%2?start=renew_%3").arg(settings::tgLinkHost(), QLatin1String(BackendApiStandIn::kBotName)).arg(id);
  // Without a record the links are made from the id: service 7 gets a site link ending in
  // "#/renew/7" and a bot link ending in "renew_7".
  return json(200, Json{{"site", c.origin + "/app#/renew/" + key}, {"bot", toStd(bot)}});
}

// /app/service/ID/ACTION
Reply serviceAction(State& s, const Call& c, const Json* me, const QString& email) {
  static const QRegularExpression re(QStringLiteral("^/api/app/service/(\\d+)/(renew|rotate|qr)$"));
  const auto m = re.match(c.path);
  // The path is judged first, then the method, then the sign-in, so an unknown action is a 404
  // even for a signed-out client.
  if (!m.hasMatch()) return error(404, "یافت نشد");
  const QString action = m.captured(2);
  // qr must be a GET and the other two anything but a GET: for a rotate sent by POST both sides
  // are false, so it passes.
  if ((action == QLatin1String("qr")) != (c.r.method == "GET")) return error(405, "method not allowed");
  if (!me) return signedOut();
  // Looked up again because me is const and rotate writes to the account. It cannot be null here,
  // as me came from the same lookup.
  Json& account = *s.account(email);
  const qint64 id = m.captured(1).toLongLong();
  Json* service = findService(account, id);
  if (!service) return error(404, "سرویس پیدا نشد");
  // Handled before the link is read, since a service without a subscription link can still be
  // renewed.
  if (action == QLatin1String("renew")) return renew(account, *service, id, c);
  const QString link = text(*service, "subscription");
  if (link.isEmpty()) return error(409, "این سرویس لینک اشتراک ندارد");
  if (action == QLatin1String("qr")) {
    // The stored link keeps the "{origin}" placeholder; it is filled in before drawing, so that
    // the picture holds a link that can be opened.
    const QByteArray png = qrPng(jstr(expand(toStd(link), c.origin)).toUtf8());
    if (png.isEmpty()) return error(500, "QR ساخته نشد");
    return json(200, Json{{"qr", "data:image/png;base64," + png.toBase64().toStdString()}});
  }
  // rotate: the link's last segment is its key; a new key cuts the old link off.
  const qsizetype slash = link.lastIndexOf(QLatin1Char('/'));
  // "{origin}/sub/old" becomes "{origin}/sub/" and 22 new characters. The placeholder stays in the
  // stored text and is filled in only for the answer; subscription matches on the stored ending,
  // so the old key then gives 404.
  const QString fresh = (slash >= 0 ? link.left(slash + 1) : QStringLiteral("{origin}/sub/")) + randomText(22);
  (*service)["subscription"] = toStd(fresh);
  return json(200, Json{{"subscription", expand(toStd(fresh), c.origin)}});
}

// Takes its arguments by value, because it may be suspended for the whole hold time and must not
// depend on what the caller had.
QCoro::Task<Reply> stampPoll(std::shared_ptr<State> s, std::string email, QString given, bool hasGiven) {
  // Waits only if the client already has the current stamp. A poll without one, or with an older
  // one, is answered at once.
  if (hasGiven && given == s->stamp) {
    Deferred<> wake;
    s->stampWaiters.push_back(wake);
    // Whichever comes first ends the wait, the new stamp or this timer. A timed-out entry stays
    // among the waiters until the next change, so its Deferred must accept a second resolve.
    QTimer::singleShot(s->stampHoldMs, QCoreApplication::instance(), [wake]() mutable { wake.resolve(); });
    co_await wake;
  }
  // Looked up only after the wait, as a load may have replaced the accounts meanwhile.
  Json* a = s->account(fromStd(email));
  if (!a) co_return signedOut();
  // "changed" compares with the stamp after the wait: false when the timer ran out, true when a
  // new stamp ended it. A poll without a stamp gets false and learns the current one.
  co_return json(200, Json{{"s", toStd(s->stamp)}, {"changed", hasGiven && given != s->stamp}, {"support", a->value("support", 0)}});
}

QCoro::Task<Reply> api(std::shared_ptr<State> sp, const Call& c) {
  State& s = *sp;
  const QByteArray& method = c.r.method;
  const QString& p = c.path;
  const std::optional<QString> email = tokenAccount(s, c);
  // Null when nobody is signed in, which the public paths ignore. It points into the world, so it
  // must not be used after a co_await.
  const Json* me = email ? s.account(*email) : nullptr;
  auto needs = [&](const char* m) { return method == m; };

  if (p == QLatin1String("/api/app/me") || p == QLatin1String("/api/app/services") || p == QLatin1String("/api/app/wireguard") ||
      p == QLatin1String("/api/app/stamp")) {
    if (!needs("GET")) co_return error(405, "method not allowed");
    if (!me) co_return signedOut();
    if (p.endsWith(QLatin1String("/me"))) co_return json(200, expand(me->value("me", Json::object()), c.origin));
    if (p.endsWith(QLatin1String("/services")))
      co_return json(200, Json{{"items", expand(me->value("services", Json::array()), c.origin)}});
    if (p.endsWith(QLatin1String("/wireguard"))) {
      // Here a missing list means the account has no WireGuard at all and gives 404, while missing
      // "services" are answered as an empty list.
      const Json wg = me->value("wireguard", Json());
      if (!wg.is_array()) co_return error(404, "سرویس وایرگاردی ندارید");
      co_return json(200, Json{{"items", expand(wg, c.origin)}});
    }
    const bool hasGiven = c.query.hasQueryItem(QStringLiteral("s"));
    const QString given = c.query.queryItemValue(QStringLiteral("s"), QUrl::FullyDecoded);
    const std::string who = toStd(*email);
    co_return co_await stampPoll(sp, who, given, hasGiven);
  }
  if (p == QLatin1String("/api/app/notices")) {
    if (!needs("GET")) co_return error(405, "method not allowed");
    const std::string platform = toStd(c.query.queryItemValue(QStringLiteral("platform")));
    // A missing or unreadable "after" becomes 0, which brings every notice with a positive id.
    const qint64 after = c.query.queryItemValue(QStringLiteral("after")).toLongLong();
    qint64 latest = 0;
    std::vector<Json> items;
    for (const Json& n : s.world.value("notices", Json::array())) {
      // A notice without a platform goes to everyone; one that names a platform goes only to
      // requests that ask for it.
      if (n.contains("platform") && n["platform"].is_string() && n["platform"].get<std::string>() != platform) continue;
      const qint64 id = n["id"].get<qint64>();
      // Taken before the comparison with "after", so it also covers notices the client has seen:
      // ids 3, 5 and 9 with after=5 give latest 9 and only the notice 9.
      latest = std::max(latest, id);
      if (id > after) items.push_back(n);
    }
    // Sorted by id, so the order in the world file and of later additions does not matter.
    std::sort(items.begin(), items.end(), [](const Json& a, const Json& b) { return a["id"].get<qint64>() < b["id"].get<qint64>(); });
    Json list = Json::array();
    for (Json& n : items) {
      n.erase("platform");
      list.push_back(std::move(n));
    }
    co_return json(200, Json{{"latest", latest}, {"items", expand(list, c.origin)}});
  }
  if (p == QLatin1String("/api/app/banner")) {
    if (!needs("GET")) co_return error(405, "method not allowed");
    Json banner = s.world.value("banner", Json());
    const std::string platform = toStd(c.query.queryItemValue(QStringLiteral("platform")));
    // A banner for another platform is answered as null with status 200, just as if there were
    // none.
    if (banner.is_object() && banner.contains("platform") && banner["platform"] != platform) banner = Json();
    if (banner.is_object()) banner.erase("platform");
    co_return json(200, Json{{"banner", expand(banner, c.origin)}});
  }
  if (p == QLatin1String("/api/app/windows/latest")) {
    if (!needs("GET")) co_return error(405, "method not allowed");
    Json record = s.world.value("windows_latest", Json());
    if (!record.is_object()) co_return error(404, "نسخه‌ای برای ویندوز نیست");
    // Filled in before the hash is worked out, because the path is read from exe_url, which may
    // begin with the placeholder.
    record = expand(record, c.origin);
    // "auto" asks for the SHA-256 of the file served here at the path of exe_url, so a world need
    // not be edited whenever the file changes. Only the path counts, not the host.
    if (record.value("sha256", "") == "auto") {
      const QUrl exe(fromStd(record.value("exe_url", "")));
      const Json files = s.world.value("files", Json::object());
      const std::string path = toStd(exe.path());
      std::optional<QByteArray> bytes;
      if (s.files.count(exe.path()))
        bytes = s.files.at(exe.path());
      else if (files.contains(path))
        bytes = QByteArray::fromStdString(files[path].get<std::string>());
      // With no file at that path the record keeps the word "auto".
      if (bytes) record["sha256"] = QCryptographicHash::hash(*bytes, QCryptographicHash::Sha256).toHex().toStdString();
    }
    co_return json(200, record);
  }
  if (p.startsWith(QLatin1String("/api/app/service/"))) co_return serviceAction(s, c, me, email.value_or(QString()));
  if (p == QLatin1String("/api/google/start")) {
    if (!needs("GET")) co_return error(405, "method not allowed");
    // The first account with a google_code is the one that signs in; the request cannot choose
    // another.
    for (const Json& a : s.world["accounts"]) {
      const QString code = text(a, "google_code");
      if (code.isEmpty()) continue;
      // With app=1 the code travels back to the app in a redirect, and the app then trades it at
      // /api/app/exchange. A plain browser visit gets a page instead.
      if (c.query.queryItemValue(QStringLiteral("app")) == QLatin1String("1"))
        co_return Reply{302, {}, {{"Location", "kestro://auth?code=" + QUrl::toPercentEncoding(code)}}};
      co_return html(200, QStringLiteral("Kestro"), QStringLiteral("ورود با گوگل انجام شد."));
    }
    co_return html(404, QStringLiteral("Kestro"), QStringLiteral("No account of this stand-in signs in with Google."));
  }

  // Everything else of the API is a POST with a JSON object.
  static const QStringList posts{QStringLiteral("/api/app/tg/start"), QStringLiteral("/api/app/tg/poll"), QStringLiteral("/api/app/login"),
                                 QStringLiteral("/api/app/exchange"), QStringLiteral("/api/app/logout"), QStringLiteral("/api/app/web-link")};
  // Unknown paths are a 404 whatever their method or body, so a new POST call must be added to
  // this list before its branch can be reached.
  if (!posts.contains(p)) co_return error(404, "یافت نشد");
  if (!needs("POST")) co_return error(405, "method not allowed");
  if (!c.body.is_object()) co_return error(400, "درخواست نامعتبر است");

  if (p == QLatin1String("/api/app/tg/start")) {
    const QString code = randomText(16);
    // The code begins as waiting and without an address; confirmTelegram, the control path or
    // enough polls supply one later.
    s.tg[code] = State::TgCode{State::TgCode::Waiting, {}, QDateTime::currentMSecsSinceEpoch(), 0, false};
    s.tgOrder << code;
    const QString url = QStringLiteral("https://%1/%2?start=app_%3").arg(settings::tgLinkHost(), QLatin1String(BackendApiStandIn::kBotName), code);
    co_return json(200, Json{{"code", toStd(code)}, {"url", toStd(url)}});
  }
  if (p == QLatin1String("/api/app/tg/poll")) co_return tgPoll(s, c);
  if (p == QLatin1String("/api/app/login")) {
    const QString mail = normEmail(text(c.body, "email"));
    const QString password = text(c.body, "password");
    if (mail.isEmpty() || password.isEmpty()) co_return error(400, "ایمیل و رمز عبور لازم است");
    Json* a = s.account(mail);
    // An unknown address, an account without a password and a wrong password get the same answer.
    if (!a || !a->contains("password") || !(*a)["password"].is_string() || jstr((*a)["password"]) != password)
      co_return error(409, BackendApiStandIn::kWrongLogin);
    // Asked only after the password has matched, so the request for a second step appears only to
    // a client that knows the password.
    if (std::optional<Reply> r = totpCheck(*a, text(c.body, "code"))) co_return *r;
    co_return json(200, Json{{"token", toStd(s.issueToken(mail))}});
  }
  if (p == QLatin1String("/api/app/exchange")) {
    const QString code = text(c.body, "code");
    for (const Json& a : s.world["accounts"]) {
      // An empty code is skipped, since it would equal the empty text of accounts without a
      // google_code. The code is not used up and can be exchanged again.
      if (code.isEmpty() || text(a, "google_code") != code) continue;
      if (std::optional<Reply> r = totpCheck(a, text(c.body, "totp"))) co_return *r;
      co_return json(200, Json{{"token", toStd(s.issueToken(jstr(a["email"])))}});
    }
    co_return error(409, BackendApiStandIn::kGoogleWrong);
  }
  // From here on a signed-in account is required; the calls above are the ways to get a token.
  if (!me) co_return signedOut();
  if (p == QLatin1String("/api/app/logout")) {
    // Ends this token only; other sign-ins of the same account go on.
    s.tokens.erase(QString::fromUtf8(c.r.header("x-kestro-app")));
    co_return json(200, Json{{"ok", true}});
  }
  // web-link: a personal address of the site's page.
  static const QRegularExpression page(QStringLiteral("^[A-Za-z0-9_-]{1,40}$"));
  const QString to = text(c.body, "to");
  // The name goes into the address unescaped, hence the narrow set of 1 to 40 letters, digits, "_"
  // and "-".
  if (!page.match(to).hasMatch()) co_return error(400, "صفحه نامعتبر است");
  std::string url = c.origin + "/app?k=" + toStd(randomText(16)) + "#/" + toStd(to);
  // An amount that is not an integer is left out without an error. For the page "wallet" and 50000
  // the address ends in "#/wallet?amount=50000".
  if (c.body.contains("amount") && c.body["amount"].is_number_integer()) url += "?amount=" + std::to_string(c.body["amount"].get<qint64>());
  co_return json(200, Json{{"url", url}});
}

// The stand-in's own controls, for the program run by hand.
Reply control(State& s, const Call& c) {
  if (c.r.method != "POST") return error(405, "method not allowed");
  // A request without a JSON object counts as an empty one, so the controls can be called with no
  // body and use their defaults.
  const Json body = c.body.is_object() ? c.body : Json::object();
  if (c.path == QLatin1String("/_standin/tg/confirm") || c.path == QLatin1String("/_standin/tg/refuse")) {
    QString code = text(body, "code");
    // Without a code the one most recently issued and still waiting is meant. If none waits, the
    // code stays empty and the lookup below answers 404.
    if (code.isEmpty()) {
      QStringList waiting;
      for (const QString& k : s.tgOrder)
        if (auto it = s.tg.find(k); it != s.tg.end() && it->second.status == State::TgCode::Waiting) waiting << k;
      code = waiting.value(waiting.size() - 1);
    }
    auto it = s.tg.find(code);
    if (it == s.tg.end()) return error(404, "no such Telegram code");
    if (c.path.endsWith(QLatin1String("refuse"))) {
      it->second.status = State::TgCode::Refused;
      return json(200, Json{{"code", toStd(code)}, {"refused", true}});
    }
    QString email = text(body, "email");
    // The default is the first account whose "telegram" is true. If there is none the address
    // stays empty, matches no account and gives 404.
    if (email.isEmpty())
      for (const Json& a : s.world["accounts"])
        if (a.value("telegram", false)) {
          email = jstr(a["email"]);
          break;
        }
    if (!s.account(email)) return error(404, "no such account");
    it->second.status = State::TgCode::Confirmed;
    it->second.email = normEmail(email);
    return json(200, Json{{"code", toStd(code)}, {"email", toStd(it->second.email)}});
  }
  if (c.path == QLatin1String("/_standin/stamp")) {
    // A text under "s" sets the stamp as given; otherwise a counter is raised, the messages one if
    // "messages" is true.
    if (body.contains("s") && body["s"].is_string())
      s.setStamp(jstr(body["s"]));
    else
      s.bump(body.value("messages", false));
    return json(200, Json{{"s", toStd(s.stamp)}});
  }
  if (c.path == QLatin1String("/_standin/notices")) {
    if (!body.contains("id") || !body["id"].is_number_integer()) return error(400, "a notice needs an integer id");
    if (!s.world.contains("notices")) s.world["notices"] = Json::array();
    s.world["notices"].push_back(body);
    return json(200, Json{{"ok", true}});
  }
  return error(404, "unknown control");
}

// A subscription link: the share links of the service whose link ends in this key.
Reply subscription(State& s, const Call& c) {
  // Drops the five characters of "/sub/".
  const QString key = c.path.mid(5);
  for (const Json& a : s.world["accounts"]) {
    if (!a.contains("services") || !a["services"].is_array()) continue;
    for (const Json& svc : a["services"]) {
      const QString link = text(svc, "subscription");
      // The slash in front of the key makes it match as a whole segment: "def" does not fit a link
      // ending in "/sub/abcdef". An empty key fits none.
      if (key.isEmpty() || !link.endsWith(QStringLiteral("/sub/") + key)) continue;
      QStringList links;
      for (const Json& e : svc.value("servers", Json::array()))
        if (e.is_object()) links << text(e, "link");
      // The "links" list is used only when "servers" gives no entry at all; the two are not
      // merged.
      if (links.isEmpty()) links = jsonTextList(svc, "links");
      return {200, links.join(QLatin1Char('\n')).toUtf8().toBase64(), {{"Content-Type", "text/plain; charset=utf-8"}}};
    }
  }
  return {404, "not found", {{"Content-Type", "text/plain"}}};
}

QCoro::Task<Reply> route(std::shared_ptr<State> s, const Call& c) {
  const QString& p = c.path;
  // Both paths give the same signed document. This must stay ahead of the "/api/" branch, where
  // the second path is unknown and would be a 404.
  if (p == settings::mirrorsPath() || p == QLatin1String("/api/app/mirrors")) {
    if (s->mirrorsDoc.isEmpty()) co_return error(404, "یافت نشد");
    co_return Reply{200, s->mirrorsDoc, {{"Content-Type", "application/json"}}};
  }
  // These prefixes are taken before the files, so a file whose path lies below one of them is not
  // reached.
  if (p.startsWith(QLatin1String("/api/"))) co_return co_await api(s, c);
  if (p.startsWith(QLatin1String("/_standin/"))) co_return control(*s, c);
  if (p.startsWith(QLatin1String("/sub/"))) co_return subscription(*s, c);
  // Files set at run time come before those of the world.
  if (s->files.count(p)) co_return Reply{200, s->files.at(p), {{"Content-Type", "application/octet-stream"}}};
  const Json files = s->world.value("files", Json::object());
  if (files.contains(toStd(p)))
    co_return Reply{200, QByteArray::fromStdString(files[toStd(p)].get<std::string>()), {{"Content-Type", "application/octet-stream"}}};
  if (p == QLatin1String("/")) co_return html(200, QStringLiteral("Kestro"), QStringLiteral("Kestro backend stand-in: the site's home page."));
  if (p == QLatin1String("/app") || p.startsWith(QLatin1String("/app/")))
    co_return html(200, QStringLiteral("Kestro"), QStringLiteral("Kestro backend stand-in: the web app (%1).").arg(p));
  co_return html(404, QStringLiteral("Kestro"), QStringLiteral("Not found."));
}

// Copies what tests look at and leaves the other headers out. The status is not set here; finish
// adds it later.
ServedRequest entryOf(const TestRequest& r) {
  ServedRequest e;
  e.method = r.method;
  e.target = r.target;
  e.host = r.header("host");
  for (const auto& [name, value] : r.headers)
    if (name.startsWith("x-kestro") || name == "user-agent" || name == "content-type") e.headers[name] = value;
  e.body = r.body;
  return e;
}

void finish(State& s, quint64 id, int status) {
  // Found by id, as other requests may have been logged or the log cleared since this one arrived.
  const qsizetype at = s.logIds.indexOf(id);
  if (at < 0) return;
  s.log[at].status = status;
  if (s.onServed) s.onServed(s.log[at]);
}

// Takes the request and both pointers by value: its frame keeps them alive through every wait,
// including for the Call that refers to the request.
QCoro::Task<> serve(std::shared_ptr<State> s, std::shared_ptr<TestConn> conn, TestRequest r) {
  const quint64 id = ++s->serial;
  // Logged on arrival, before any script, so the log is in order of arrival and also shows
  // requests that are never answered.
  s->log << entryOf(r);
  s->logIds << id;
  const QString path = QString::fromUtf8(r.target.split('?').value(0));
  const QString target = QString::fromUtf8(r.target);

  std::optional<State::Script> script;
  for (auto it = s->scripts.begin(); it != s->scripts.end(); ++it) {
    // A script path with a "?" must equal the whole target, one without it only the path: "/a"
    // matches "/a?x=1", while "/a?x=1" does not match "/a?x=2".
    if (it->path != (it->path.contains(QLatin1Char('?')) ? target : path)) continue;
    // Copied, because the next line may erase the entry. The break after it is needed too, since
    // the iterator is no longer valid then.
    script = *it;
    if (it->left > 0 && --it->left == 0) s->scripts.erase(it);
    break;
  }
  if (script && script->kind == State::Kind::Stall) {
    // Ends once the client has gone; finish is not called, so the log entry keeps its status of 0.
    co_await conn->waitGone();
    co_return;
  }
  if (script && script->kind == State::Kind::Hold) {
    Deferred<> go;
    s->held.push_back({script->path, go});
    co_await go;
  }
  Reply reply;
  if (script && script->kind == State::Kind::Answer) {
    // The scripted answer stands in for the whole call: route does not run, so a scripted login
    // issues no token.
    reply = Reply{script->answer.status, script->answer.body, script->answer.headers};
  } else {
    // The origin comes from the Host header, so the links in an answer lead back to the host name
    // the client used.
    Call call{r, path, QUrlQuery(QUrl::fromEncoded(r.target).query(QUrl::FullyEncoded)),
              "https://" + r.header("host").toStdString(), Json()};
    if (!r.body.isEmpty()) {
      // A body that is not JSON leaves call.body null, which the POST calls of the API answer with
      // 400.
      std::optional<Json> body = tryParseJson(r.body);
      if (body) call.body = std::move(*body);
    }
    reply = co_await route(s, call);
  }
  if (script && script->kind == State::Kind::Cut) {
    // The head announces the whole body; only its start comes, then silence or the end.
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\nContent-Length: " +
                      QByteArray::number(reply.body.size()) + "\r\n";
    for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
    // With a body of 1000 bytes and a cut after 100, the head announces 1000 and 100 follow, so
    // the client sees an incomplete transfer. route has already run, so its effects on the state
    // remain.
    conn->write(head + "\r\n" + reply.body.left(script->cutAfter));
    // Recorded before the wait below, which lasts as long as the client keeps the connection open.
    finish(*s, id, reply.status);
    if (script->cutCloses)
      conn->close();
    else
      co_await conn->waitGone();
    co_return;
  }
  conn->respond(reply.status, reply.body, reply.headers);
  finish(*s, id, reply.status);
}

}  // namespace

// The returned function holds the shared state, not this object, so a server may go on using it
// after the object is gone.
TestServer::Handler BackendApiStandIn::handler() const {
  // Not a coroutine itself: the request runs in serve()'s own frame, which holds the state.
  return [s = _s](std::shared_ptr<TestConn> c, TestRequest r) { return serve(s, std::move(c), std::move(r)); };
}

void BackendApiStandIn::serveOn(BackendStandIn& cluster) const { cluster.handle(handler()); }

}  // namespace kestro::test
