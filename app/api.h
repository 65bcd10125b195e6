#pragma once
// The client of the backend's JSON API: it holds the sign-in token, adds the app's identifying
// headers to every call, sends the call through the backend transport (NetClient) and turns
// error answers into ApiError. Every endpoint the app calls has one typed function here, which
// also checks the answer's shape: an answer the caller could not use fails the call with
// BadAnswer (shown as the network-error text) before anything is cached.
#include <QObject>
#include <QString>
#include <optional>
#include <vector>
#include <qcoro/qcorotask.h>

#include "api_error.h"
#include "kit/async.h"
#include "kit/clock.h"
#include "kit/json.h"
#include "kit/prefs.h"
#include "kit/secure_store.h"
#include "net.h"

namespace kestro {

// An answer below status 400 that is not what the endpoint sends (not JSON, the wrong type,
// a list that is not a list, a record without its id). Its text is the network-error text.
class BadAnswer : public KestroError {
 public:
  explicit BadAnswer(QString detail);
  // What was wrong, for the log (the message is for the user).
  const QString& detail() const { return _detail; }

 private:
  QString _detail;
};

class Api : public QObject {
  Q_OBJECT
  Q_PROPERTY(int signOut READ signOut NOTIFY signOutChanged)

 public:
  static constexpr qint64 kGetTimeoutMs = 25'000;
  static constexpr qint64 kTryTimeoutMs = 9'000;
  static constexpr qint64 kPostTimeoutMs = 30'000;
  static constexpr qint64 kLogoutTimeoutMs = 20'000;
  // The stamp's long poll: the whole call, and each attempt.
  static constexpr qint64 kStampMs = 45'000;
  static constexpr qint64 kStampTryMs = 40'000;
  // Answers are read to at most this many bytes before anything decodes them.
  static constexpr qint64 kMaxAnswerBytes = 8 << 20;
  // `device` of the e-mail and browser sign-ins ("Windows computer"), and the app's device
  // label of the Telegram sign-in.
  static constexpr const char* kDevice = "کامپیوتر ویندوز";

  struct Deps {
    SecureStore& secure = SecureStore::I();
    Prefs& prefs = Prefs::I();
    Clock& clock = Clock::I();
    NetClient::Deps net;
    // The app's version and build number; empty: the build's own.
    QString version;
    QString build;
  };

  Api();
  explicit Api(Deps deps);
  // The process client, created on first use and never freed.
  static Api& I();

  const std::optional<QString>& token() const { return _token; }
  int signOut() const { return _signOut; }
  QString userAgent() const { return _userAgent; }
  QString installId() const { return _installId; }
  // The headers a call would carry now (in their order).
  HttpHeaders headers(bool bare = false) const;
  // "https://" + the remembered backend host, else the main domain, + "/api".
  QString baseUrl() const;

  // Reads the stored token; returns it.
  QCoro::Task<std::optional<QString>> load();
  // The install id, version, build and the headers that carry them. A failure keeps what was.
  QCoro::Task<> identify();
  // GET path; the whole call bounded by timeoutMs, each attempt by tryTimeoutMs.
  QCoro::Task<Json> get(QString path, qint64 timeoutMs = kGetTimeoutMs, qint64 tryTimeoutMs = kTryTimeoutMs);
  // POST path with body (none: "{}").
  QCoro::Task<Json> post(QString path, std::optional<Json> body = std::nullopt, qint64 timeoutMs = kPostTimeoutMs);
  // One call: a fresh transport client, the headers and token of this moment, the answer
  // decoded; the client is closed on every path. `bare`: only the User-Agent header.
  QCoro::Task<Json> _send(QByteArray method, QString path, QByteArray body, qint64 timeoutMs, qint64 tryTimeoutMs,
                          bool bare = false);
  // The answer's value (null when it is not strict UTF-8 JSON); ApiError at status 400 and
  // above, which signs out when it says so and `sent` is still the current token.
  Json _decode(const HttpReply& reply, const std::optional<QString>& sent);

  QCoro::Task<> saveToken(QString token);
  // The backend ended the sign-in in an answer read elsewhere (a 401 to the account refresh):
  // signed out here, and `signOut` raised.
  void endSignIn();
  // The user signed out (after logout): `signOut` is raised, and the home shell follows it.
  void raiseSignOut();
  // Signed out here: no token, `app_token` and the older `session` deleted.
  QCoro::Task<> clear();
  // Signs out here first, then tells the backend in the background; its answer and failure
  // are ignored.
  QCoro::Task<> logout();
  // Completes once the backend calls of earlier logouts have ended (a program about to end).
  QCoro::Task<> logoutsSent();

  // ---- the endpoints
  struct TgStart {
    QString code;
    QString url;
  };
  struct Renewal {
    std::optional<QString> site;
    std::optional<QString> bot;
  };
  struct Stamp {
    QString s;
    bool changed = false;
    qint64 support = 0;
  };

  // GET /app/me: the account record.
  QCoro::Task<Json> me(qint64 timeoutMs = kGetTimeoutMs);
  // GET /app/services: `items`, each an object with an integer id.
  QCoro::Task<QList<Json>> services(qint64 timeoutMs = kGetTimeoutMs);
  // GET /app/wireguard: `items` likewise (404: the account has none, as ApiError).
  QCoro::Task<QList<Json>> wireguard(qint64 timeoutMs = kGetTimeoutMs);
  // GET /app/stamp (a long poll).
  QCoro::Task<Stamp> stamp(std::optional<QString> last);
  // GET /app/notices?platform=windows&after=N: {latest, items}.
  QCoro::Task<Json> notices(qint64 after);
  // GET /app/banner?platform=windows: the banner, none when there is none.
  QCoro::Task<std::optional<Json>> banner();
  QCoro::Task<Renewal> renew(qint64 id);
  // POST …/rotate: the new subscription link.
  QCoro::Task<QString> rotate(qint64 id);
  // GET …/qr: the image's bytes (the Base64 after the data URL's last ",").
  QCoro::Task<QByteArray> qr(qint64 id);
  QCoro::Task<TgStart> tgStart();
  // POST /app/tg/poll: the token once the user confirmed in the bot.
  QCoro::Task<std::optional<QString>> tgPoll(QString code);
  // POST /app/login: the token. `code`: the two-step code once asked for.
  QCoro::Task<QString> login(QString email, QString password, std::optional<QString> code = std::nullopt);
  // POST /app/exchange: the browser sign-in's code for a token.
  QCoro::Task<QString> exchange(QString code, std::optional<QString> totp = std::nullopt);
  // POST /app/web-link: the personal https:// address, none when the answer has none.
  QCoro::Task<std::optional<QString>> webLink(QString to, std::optional<qint64> amount = std::nullopt);
  // GET /app/windows/latest (only the User-Agent header).
  QCoro::Task<Json> windowsLatest();

 signals:
  void signOutChanged();
  void tokenChanged();

 private:
  QCoro::Task<> _tellLogout(QString token);
  void _setToken(std::optional<QString> token);

  Deps _d;
  std::optional<QString> _token;
  int _signOut = 0;
  QString _userAgent = QStringLiteral("KestroApp/1.0 (Windows)");
  QString _installId;
  HttpHeaders _extra;
  Background _telling;
};

}  // namespace kestro
