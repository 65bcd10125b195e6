/*
 * Sends the app's backend calls as coroutines and checks the shape of answers before callers use
 * them. An endpoint function builds a path and perhaps a JSON body, get or post hands them to
 * _send, and _decode turns the reply into a value or a thrown ApiError; the helpers at the top
 * then refuse a value of the wrong shape with BadAnswer. The token and the identifying headers are
 * shared state, read when a call starts, so load and identify must have finished before a call
 * that should carry them. Signing out drops the token in memory before the stored copies are
 * deleted.
 */
#include "api.h"

#include <QRandomGenerator>
#include <QUrlQuery>
#include <algorithm>
#include <limits>

#include "kit/async.h"
#include "kit/log.h"
#include "kit/settings.h"
#include "l10n/lang.h"
#include "settings_defaults.h"

namespace kestro {

namespace {

QByteArray utf8(const QString& s) { return s.toUtf8(); }

// The value as an object, or BadAnswer naming the endpoint.
const Json& object(const Json& v, const QString& what) {
  // The result is the caller's own reference, so pass a named value that outlives it, not a
  // temporary.
  if (!v.is_object()) throw BadAnswer(what + QStringLiteral(": not an object"));
  return v;
}

// A missing key and a value of another type both give none; an empty text is returned as it is,
// and callers that mind it test for it.
std::optional<QString> optText(const Json& v, const char* key) {
  const auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return fromStd(it->get<std::string>());
}

QString needText(const Json& v, const char* key, const QString& what) {
  std::optional<QString> s = optText(v, key);
  // Empty text is refused like a missing key, so login, exchange and rotate cannot return an empty
  // string as a success.
  if (!s || s->isEmpty()) throw BadAnswer(what + QStringLiteral(": no ") + QString::fromLatin1(key));
  return *s;
}

// `items` of a list answer: objects that carry an integer id.
QList<Json> items(const Json& v, const QString& what) {
  const Json& o = object(v, what);
  const auto it = o.find("items");
  if (it == o.end() || !it->is_array()) throw BadAnswer(what + QStringLiteral(": items is not a list"));
  // One bad item fails the whole list rather than being skipped, so a caller never takes a partial
  // list for the full one. An empty list is a valid answer.
  QList<Json> out;
  out.reserve(qsizetype(it->size()));
  for (const Json& item : *it) {
    if (!item.is_object()) throw BadAnswer(what + QStringLiteral(": an item is not an object"));
    const auto id = item.find("id");
    // The id must be written as an integer: 7 passes, while 7.0 and "7" do not.
    if (id == item.end() || !id->is_number_integer()) throw BadAnswer(what + QStringLiteral(": an item has no id"));
    out << item;
  }
  return out;
}

QString idPath(const char* prefix, qint64 id, const char* suffix) {
  return QString::fromLatin1(prefix) + QString::number(id) + QString::fromLatin1(suffix);
}

}  // namespace

// The user-facing text is taken in the language current at the throw; the detail stays out of it
// and is reached through detail().
BadAnswer::BadAnswer(QString detail) : KestroError(t().netError()), _detail(std::move(detail)) {}

Api::Api() : Api(Deps{}) {}

Api::Api(Deps deps) : _d(std::move(deps)) {
  if (_d.version.isEmpty()) _d.version = QStringLiteral(KESTRO_VERSION);
  if (_d.build.isEmpty()) _d.build = QStringLiteral(KESTRO_BUILD_NUMBER);
}

Api& Api::I() {
  static Api* api = new Api;  // never freed
  return *api;
}

HttpHeaders Api::headers(bool bare) const {
  HttpHeaders h;
  if (!bare) {
    h << qMakePair(QByteArray("X-Kestro"), QByteArray("1"));
    h << qMakePair(QByteArray("Content-Type"), QByteArray("application/json"));
  }
  // Order matters to callers that compare the list: the fixed pair, User-Agent, the headers from
  // identify, then the token. A bare call stops here, so neither the install id nor the token goes
  // with it.
  h << qMakePair(QByteArray("User-Agent"), utf8(_userAgent));
  if (bare) return h;
  h << _extra;
  if (_token) h << qMakePair(QByteArray("X-Kestro-App"), utf8(*_token));
  return h;
}

QString Api::baseUrl() const {
  const QString host = _d.net.net.remembered().value_or(settings::mainDomain());
  return Net::origin(host) + QStringLiteral("/api");
}

void Api::_setToken(std::optional<QString> token) {
  // An unchanged token emits nothing, so listeners of tokenChanged see real changes only. The log
  // filter below is set before the signal, in case a listener logs.
  if (token == _token) return;
  _token = std::move(token);
  // Whatever else goes wrong, the token never reaches the log.
  if (_token) hideInLog(*_token);
  emit tokenChanged();
}

QCoro::Task<std::optional<QString>> Api::load() {
  std::optional<QString> stored = co_await _d.secure.read(keys::appToken);
  if (stored && stored->isEmpty()) stored.reset();
  _setToken(stored);
  co_return stored;  // never the member itself: co_return would move it out
}

QCoro::Task<> Api::identify() {
  try {
    QString id = _d.prefs.get(keys::appInstallId);
    // An id shorter than 16 characters, including none at all, is replaced. Sixteen random bytes
    // are 128 bits, which unpadded Base64 writes as 22 characters, so a generated id passes this
    // test at the next start.
    if (id.size() < 16) {
      QByteArray raw(16, 0);
      QRandomGenerator::system()->generate(raw.begin(), raw.end());
      id = QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
      co_await _d.prefs.set(keys::appInstallId, id);
    }
    // The members are assigned only after the steps that can wait or fail on storage: if storing a
    // new id throws, the earlier headers and user agent stay together as they were.
    HttpHeaders extra;
    extra << qMakePair(QByteArray("X-Kestro-Platform"), QByteArray("windows"));
    extra << qMakePair(QByteArray("X-Kestro-Version"), utf8(_d.version + QLatin1Char('+') + _d.build));
    extra << qMakePair(QByteArray("X-Kestro-Install"), utf8(id));
    _installId = id;
    _extra = extra;
    _userAgent = QStringLiteral("KestroApp/") + _d.version + QStringLiteral(" (Windows)");
  } catch (...) {
    wlog(QStringLiteral("api: identify: ") + errorText(std::current_exception()));
  }
}

QCoro::Task<Json> Api::get(QString path, qint64 timeoutMs, qint64 tryTimeoutMs) {
  co_return co_await _send("GET", std::move(path), QByteArray(), timeoutMs, tryTimeoutMs);
}

QCoro::Task<Json> Api::post(QString path, std::optional<Json> body, qint64 timeoutMs) {
  QByteArray bytes = body ? toJsonBytes(*body) : QByteArray("{}");
  co_return co_await _send("POST", std::move(path), std::move(bytes), timeoutMs, kTryTimeoutMs);
}

QCoro::Task<Json> Api::_send(QByteArray method, QString path, QByteArray body, qint64 timeoutMs, qint64 tryTimeoutMs,
                             bool bare) {
  auto client = std::make_shared<NetClient>(_d.net);
  client->tryTimeout = tryTimeoutMs;
  // The token is remembered before the first co_await, because a sign-in or sign-out during the
  // wait may replace _token; _decode compares the two.
  const std::optional<QString> sent = _token;
  const HttpHeaders h = headers(bare);
  // The host is looked up for each call, so a newly remembered host applies from the next call on.
  const QUrl url(baseUrl() + path);
  std::exception_ptr failure;
  HttpReply reply;
  try {
    QCoro::Task<HttpReply> call = method == "POST" ? client->post(url, std::move(body), h, kMaxAnswerBytes)
                                                   : client->get(url, h, kMaxAnswerBytes);
    reply = co_await withTimeout(std::move(call), timeoutMs, QString::fromLatin1(method) + QLatin1Char(' ') + path, _d.clock);
  } catch (...) {
    // The exception is kept rather than left to propagate, so that the close below runs after
    // success, failure and timeout alike.
    failure = std::current_exception();
  }
  client->close(true);
  if (failure) std::rethrow_exception(failure);
  co_return _decode(reply, sent);
}

Json Api::_decode(const HttpReply& reply, const std::optional<QString>& sent) {
  Json value;  // null: no usable value
  // Bytes that are not strict UTF-8 or not JSON leave the value null without an error here. Below
  // status 400 the endpoint's shape check then reports it; from 400 up the status alone is enough
  // to fail the call.
  if (decodeUtf8Strict(reply.body)) {
    if (std::optional<Json> parsed = tryParseJson(reply.body)) value = std::move(*parsed);
  }
  if (reply.status < 400) return value;

  const bool isObject = value.is_object();
  const std::optional<QString> text = isObject ? optText(value, "error") : std::nullopt;
  // Only status 401 together with a literal true counts: a plain 401, such as for a wrong
  // password, or "signed_out": 1 leaves the sign-in alone. The isObject test must come first,
  // since value() throws on anything but an object.
  const bool signedOut = reply.status == 401 && isObject && value.value("signed_out", Json()) == Json(true);
  const bool totp = isObject && value.value("totp", Json()) == Json(true);
  ApiError error(text.value_or(t().netError()), reply.status, signedOut, totp);
  // Only an answer to the token held now ends the sign-in: a request made before the user
  // signed in again must not end the new sign-in.
  if (signedOut && sent && sent == _token) endSignIn();
  throw error;
}

void Api::endSignIn() {
  // A QCoro task runs at once up to its first suspension, so clear() has already dropped the token
  // when signOutChanged is emitted. Deleting the stored copies goes on in the background.
  spawnQuiet(clear());
  raiseSignOut();
}

void Api::raiseSignOut() {
  // A counter rather than a flag: each sign-out gives a new value (0, 1, 2), so nobody has to
  // reset it before the next one can be noticed.
  ++_signOut;
  emit signOutChanged();
}

QCoro::Task<> Api::saveToken(QString token) {
  // Memory comes first, so calls carry the token while it is being written. If the write throws,
  // the caller gets the error but the token stays in use for this run.
  _setToken(token);
  co_await _d.secure.write(keys::appToken, token);
}

QCoro::Task<> Api::clear() {
  _setToken(std::nullopt);
  // The second deletion is tried even when the first fails, and the first failure is the one
  // reported. Calls are already without a token by then.
  std::exception_ptr failure;
  try {
    co_await _d.secure.remove(keys::appToken);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    co_await _d.secure.remove(keys::oldSession);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> Api::logout() {
  // Copied before clear() empties _token, because the backend call must still name the sign-in
  // being ended. With no token there is nothing to tell.
  const std::optional<QString> held = _token;
  co_await clear();
  if (held) _telling.start(_tellLogout(*held));
}

QCoro::Task<> Api::logoutsSent() { co_await _telling.idle(); }

QCoro::Task<> Api::_tellLogout(QString token) {
  auto client = std::make_shared<NetClient>(_d.net);
  HttpHeaders h;
  // By now headers() may carry no token or that of a newer sign-in, so its token header is left
  // out and the one being ended is added. The call bypasses _send, so its answer never reaches
  // _decode and cannot end a newer sign-in.
  for (const auto& [name, value] : headers())
    if (name != "X-Kestro-App") h << qMakePair(name, value);
  h << qMakePair(QByteArray("X-Kestro-App"), utf8(token));
  try {
    QCoro::Task<HttpReply> call = client->post(QUrl(baseUrl() + QStringLiteral("/app/logout")), QByteArray("{}"), h, kMaxAnswerBytes);
    co_await withTimeout(std::move(call), kLogoutTimeoutMs, QStringLiteral("logout"), _d.clock);
  } catch (...) {
  }
  client->close(true);
}

// ---------------------------------------------------------------- endpoints

QCoro::Task<Json> Api::me(qint64 timeoutMs) {
  Json v = co_await get(QStringLiteral("/app/me"), timeoutMs);
  // Called for its check alone; the whole record is returned as received.
  object(v, QStringLiteral("me"));
  co_return v;
}

QCoro::Task<QList<Json>> Api::services(qint64 timeoutMs) {
  const Json v = co_await get(QStringLiteral("/app/services"), timeoutMs);
  co_return items(v, QStringLiteral("services"));
}

QCoro::Task<QList<Json>> Api::wireguard(qint64 timeoutMs) {
  const Json v = co_await get(QStringLiteral("/app/wireguard"), timeoutMs);
  co_return items(v, QStringLiteral("wireguard"));
}

QCoro::Task<Api::Stamp> Api::stamp(std::optional<QString> last) {
  QString path = QStringLiteral("/app/stamp");
  // Encoding keeps characters of the stamp from being read as query syntax: "a+b&c" is sent as
  // "a%2Bb%26c".
  if (last) path += QStringLiteral("?s=") + QString::fromLatin1(QUrl::toPercentEncoding(*last));
  const Json v = co_await get(path, kStampMs, kStampTryMs);
  const Json& o = object(v, QStringLiteral("stamp"));
  // As the long poll reads it: an absent stamp is empty, `changed` counts only when true and
  // a support count that is not an integer is 0. Only a stamp that is not text is unusable.
  Stamp out;
  const auto s = o.find("s");
  if (s != o.end() && !s->is_null()) {
    if (!s->is_string()) throw BadAnswer(QStringLiteral("stamp: s is not text"));
    out.s = fromStd(s->get<std::string>());
  }
  out.changed = o.value("changed", Json()) == Json(true);
  const auto support = o.find("support");
  // The unsigned test comes first because is_number_integer() is also true for unsigned numbers. A
  // count above the qint64 maximum is held at that maximum instead of wrapping to a negative one;
  // the second branch is left with signed values.
  if (support != o.end() && support->is_number_unsigned())
    out.support = qint64(std::min<quint64>(support->get<quint64>(), quint64(std::numeric_limits<qint64>::max())));
  else if (support != o.end() && support->is_number_integer())
    out.support = support->get<qint64>();
  co_return out;
}

QCoro::Task<Json> Api::notices(qint64 after) {
  Json v = co_await get(QStringLiteral("/app/notices?platform=windows&after=") + QString::number(after), 15'000, 9'000);
  const Json& o = object(v, QStringLiteral("notices"));
  const auto it = o.find("items");
  // Unlike items(), this accepts an answer without a list and does not look inside the items, so
  // callers have to check both.
  if (it != o.end() && !it->is_array()) throw BadAnswer(QStringLiteral("notices: items is not a list"));
  co_return v;
}

QCoro::Task<std::optional<Json>> Api::banner() {
  const Json v = co_await get(QStringLiteral("/app/banner?platform=windows"), 15'000, 9'000);
  const Json& o = object(v, QStringLiteral("banner"));
  const auto it = o.find("banner");
  if (it == o.end() || it->is_null()) co_return std::nullopt;
  if (!it->is_object()) throw BadAnswer(QStringLiteral("banner: not an object"));
  co_return *it;
}

QCoro::Task<Api::Renewal> Api::renew(qint64 id) {
  const Json v = co_await post(idPath("/app/service/", id, "/renew"), Json::object());
  const Json& o = object(v, QStringLiteral("renew"));
  // Either link may be none, also when the field is there but is not text; an answer with neither
  // is still a success.
  co_return Renewal{optText(o, "site"), optText(o, "bot")};
}

QCoro::Task<QString> Api::rotate(qint64 id) {
  const Json v = co_await post(idPath("/app/service/", id, "/rotate"), Json::object());
  co_return needText(object(v, QStringLiteral("rotate")), "subscription", QStringLiteral("rotate"));
}

QCoro::Task<QByteArray> Api::qr(qint64 id) {
  const Json v = co_await get(idPath("/app/service/", id, "/qr"));
  const QString url = needText(object(v, QStringLiteral("qr")), "qr", QStringLiteral("qr"));
  // For "data:image/png;base64,AAAA" only "AAAA" is decoded. Without a comma lastIndexOf gives -1,
  // so mid(0) takes the whole text. The decoder skips characters outside the alphabet, so an empty
  // result is the only failure noticed here.
  const QByteArray image = QByteArray::fromBase64(url.mid(url.lastIndexOf(QLatin1Char(',')) + 1).toLatin1());
  if (image.isEmpty()) throw BadAnswer(QStringLiteral("qr: no image"));
  co_return image;
}

QCoro::Task<Api::TgStart> Api::tgStart() {
  Json body{{"device", kDevice}};
  const Json v = co_await post(QStringLiteral("/app/tg/start"), std::move(body), 15'000);
  const Json& o = object(v, QStringLiteral("tg start"));
  co_return TgStart{needText(o, "code", QStringLiteral("tg start")), needText(o, "url", QStringLiteral("tg start"))};
}

QCoro::Task<std::optional<QString>> Api::tgPoll(QString code) {
  Json body{{"code", toStd(code)}, {"device", kDevice}};
  const Json v = co_await post(QStringLiteral("/app/tg/poll"), std::move(body));
  // Before the user confirms, the answer carries no token (and may carry nothing at all).
  if (!v.is_object()) co_return std::nullopt;
  std::optional<QString> token = optText(v, "token");
  // An empty token means not confirmed yet, so the caller keeps polling instead of signing in with
  // nothing.
  if (token && token->isEmpty()) token.reset();
  co_return token;
}

QCoro::Task<QString> Api::login(QString email, QString password, std::optional<QString> code) {
  // Registered before the request exists, so that a log line about the call or its failure is
  // already covered.
  hideInLog(password);
  Json body{{"email", toStd(email)}, {"password", toStd(password)}, {"device", kDevice}};
  if (code) {
    hideInLog(*code);
    body["code"] = toStd(*code);
  }
  const Json v = co_await post(QStringLiteral("/app/login"), std::move(body));
  co_return needText(object(v, QStringLiteral("login")), "token", QStringLiteral("login"));
}

QCoro::Task<QString> Api::exchange(QString code, std::optional<QString> totp) {
  hideInLog(code);
  Json body{{"code", toStd(code)}, {"device", kDevice}};
  if (totp) {
    hideInLog(*totp);
    body["totp"] = toStd(*totp);
  }
  const Json v = co_await post(QStringLiteral("/app/exchange"), std::move(body));
  co_return needText(object(v, QStringLiteral("exchange")), "token", QStringLiteral("exchange"));
}

QCoro::Task<std::optional<QString>> Api::webLink(QString to, std::optional<qint64> amount) {
  Json body{{"to", toStd(to)}};
  if (amount) body["amount"] = *amount;
  const Json v = co_await post(QStringLiteral("/app/web-link"), std::move(body));
  if (!v.is_object()) co_return std::nullopt;
  const std::optional<QString> url = optText(v, "url");
  if (!url || !url->startsWith(QLatin1String("https://"))) co_return std::nullopt;
  co_return url;
}

QCoro::Task<Json> Api::windowsLatest() {
  // The bare call goes straight to _send, since get() has no way to ask for one.
  Json v = co_await _send("GET", QStringLiteral("/app/windows/latest"), QByteArray(), 20'000, 9'000, true);
  object(v, QStringLiteral("windows latest"));
  co_return v;
}

}  // namespace kestro
