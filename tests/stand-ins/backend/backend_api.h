#pragma once
// A stand-in for the Kestro backend, for tests and for running the product by hand on this
// machine. It answers the app's JSON API under "/api" and the few web pages the app opens, from
// a scripted world of accounts kept in memory. It is not the backend: it knows only what its
// world says and what a test tells it.
//
// World (a JSON file for kestro-standin-backend, or a Json value in-process; see
// sample-world.json beside this file):
//   { "accounts": [ {
//       "email": "a@example.com",   names the account here (scripting, Telegram confirmation)
//       "password": "…",            absent: e-mail sign-in always fails
//       "totp": "123456",           the two-step code; absent: none asked
//       "telegram": true,           linked to the bot: an automatic confirmation signs it in
//       "google_code": "…",         the browser code that signs it in (/app/exchange); the first
//                                   account with one is the one /api/google/start signs in
//       "support": 0,               support messages (the stamp's `support`)
//       "me": { … },                GET /app/me, whole
//       "services": [ … ],          GET /app/services `items`, as the backend sends them
//       "wireguard": [ … ] | null,  GET /app/wireguard `items`; null or absent: 404
//       "renew": { "<id>": {"site": url | null, "bot": url | null} }
//     } ],
//     "stamp": "a1-m1",             the change stamp to start with
//     "notices": [ {"id", "kind", "title", "body", "url", "platform"?} ],
//     "banner": { "id", "text", "url", "button", "platform"? } | null,
//     "windows_latest": { "versionCode", … } | null (null or absent: 404),
//     "files": { "/dl/Kestro-Setup-121.exe": "content" },   served as they are (setFile() adds
//                                                          files of any bytes at run time)
//     "mirrors": { "domains": [ … ], "all": [ … ] } | null,   signed with the key given
//     "options": { "stamp_hold_ms": 40000, "tg_confirm_after_polls": 0, "tg_code_ttl_ms": 600000 } }
// In every string of an answer "{origin}" becomes "https://" + the Host the request named; a
// `sha256` of "auto" in windows_latest is the SHA-256 of the file its `exe_url` names. A service
// whose `subscription` is "{origin}/sub/TOKEN" has its share links served there (Base64, as
// subscription servers do) until the link is rotated.
//
// Signed-in endpoints take the token from X-Kestro-App; an unknown or ended token gets 401
// {"signed_out": true, "error": …}. The stamp is one for the whole world: "a<N>-m<M>", N moving
// when an account's data is changed here, M when a support count is.
//
// For the program run by hand, POST /_standin/… does what a test does in C++ (JSON bodies):
// tg/confirm {code?, email?} (default: the newest waiting code, the first Telegram-linked
// account), tg/refuse {code?}, stamp {s?} or {messages: true}, notices {a notice}.
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "kit/errors.h"
#include "kit/json.h"
#include "support/backend_stand_in.h"
#include "support/http_test_server.h"

namespace kestro::test {

// A world that cannot be used: not JSON, or not of the shape above.
class WorldError : public KestroError {
 public:
  using KestroError::KestroError;
};

// One request the stand-in served (or holds).
struct ServedRequest {
  QByteArray method;
  QByteArray target;  // path and query, as sent
  QByteArray host;    // the Host header
  // X-Kestro*, User-Agent and Content-Type, names lower-cased.
  std::map<QByteArray, QByteArray> headers;
  QByteArray body;
  int status = 0;  // 0 while held or stalled

  QByteArray path() const { return target.split('?').value(0); }
  QByteArray header(const QByteArray& name) const;
  // One log line, with the token, passwords, codes and subscription keys masked.
  QString line() const;
};

// A scripted answer in place of the real one.
struct ScriptedAnswer {
  int status = 200;
  QByteArray body;
  QList<QPair<QByteArray, QByteArray>> headers;
};

class BackendApiStandIn {
 public:
  // The answers of the stand-in's own: the app looks for "اشتباه" in the first.
  static constexpr const char* kWrongLogin = "ایمیل یا رمز عبور اشتباه است";
  static constexpr const char* kSignedOut = "نشست شما تمام شده است؛ دوباره وارد شوید";
  static constexpr const char* kTotpNeeded = "کد تأیید دومرحله‌ای را وارد کنید";
  static constexpr const char* kTotpWrong = "کد تأیید دومرحله‌ای اشتباه است";
  static constexpr const char* kTgUnknown = "کد ورود نامعتبر است؛ دوباره «اتصال تلگرام» را بزنید";
  static constexpr const char* kTgRefused = "ورود در ربات رد شد";
  static constexpr const char* kTgExpired = "زمان ورود تمام شد؛ دوباره «اتصال تلگرام» را بزنید";
  static constexpr const char* kGoogleWrong = "ورود با گوگل نامعتبر یا منقضی است؛ دوباره امتحان کنید";
  static constexpr const char* kBotName = "KestroBot";

  // Throws WorldError for a world of the wrong shape.
  explicit BackendApiStandIn(const Json& world = Json::object());
  // Held requests and waiting long polls get their answers (their clients may be gone), so no
  // request is left waiting on a stand-in that no longer exists.
  ~BackendApiStandIn();
  BackendApiStandIn(const BackendApiStandIn&) = delete;
  BackendApiStandIn& operator=(const BackendApiStandIn&) = delete;

  // The world in a file; WorldError with the reason when it cannot be read or used.
  static Json readWorld(const QString& path);
  // Replaces the whole world (tokens and Telegram codes of the old one end; scripts stay).
  void load(const Json& world);

  // Every host of the cluster answers with this stand-in (BackendHostStandIn::handle).
  void serveOn(BackendStandIn& cluster) const;
  // The handler for one host; it keeps the stand-in's state alive while requests run.
  TestServer::Handler handler() const;
  // GET /api/app/mirrors answers the world's `mirrors`, signed with this key; without a key
  // (or `mirrors`) it answers 404. The key is used at once and not kept.
  void signMirrorsWith(const SigningKey& key);

  // ---- scripting: the next `times` requests to a path (without query; with a "?", the whole
  // target must match) get this instead of their real answer; times < 0: every one until
  // clearScripts(). Scripts of a path are used in the order they were given.
  void script(const QString& path, ScriptedAnswer answer, int times = 1);
  // The next requests are read and never answered.
  void stall(const QString& path, int times = 1);
  // The next requests get their real answer's head (announcing the whole body) and the first
  // `bytes` of its body; then the connection goes silent until the client leaves, or with
  // close it is cut off.
  void cut(const QString& path, qint64 bytes, bool close = false, int times = 1);
  // The next requests wait until release(), then get their real answer.
  void hold(const QString& path, int times = 1);
  // Requests waiting in hold(), of one path or (empty) all.
  int held(const QString& path = {}) const;
  void release(const QString& path = {});
  void clearScripts();

  // ---- the world at run time
  QString stamp() const;
  // Sets the stamp as given; the long polls waiting on the old one answer.
  void setStamp(const QString& stamp);
  // A new stamp: its account part moves, or with messages the part after "-m".
  void bumpStamp(bool messages = false);
  // How long GET /app/stamp holds an unchanged stamp before answering anyway.
  void setStampHoldMs(qint64 ms);
  void addNotice(const Json& notice);
  void setBanner(const Json& banner);  // null: none
  void setWindowsLatest(const Json& record);  // null: 404
  // A file served at path, byte for byte (a program, say); it counts for sha256 "auto".
  void setFile(const QString& path, const QByteArray& bytes);

  // An account by e-mail (case and surrounding blanks ignored); nullptr when there is none.
  const Json* account(const QString& email) const;
  // These change the account and bump the stamp (setSupport: its message part).
  void setMe(const QString& email, const Json& me);
  void setServices(const QString& email, const Json& items);
  void setWireguard(const QString& email, const Json& items);  // null: 404
  void setSupport(const QString& email, int count);
  // Any other change of an account's record; bumps the stamp.
  void editAccount(const QString& email, const std::function<void(Json&)>& edit);

  // ---- sign-in
  // A token for the account as a sign-in would issue; empty when there is no such account.
  QString signIn(const QString& email);
  // The account a token signs in, none when it is unknown or ended.
  std::optional<QString> accountOf(const QString& token) const;
  // Telegram codes waiting for the bot, oldest first.
  QStringList pendingTelegramCodes() const;
  // The bot's answer for a waiting code; false when the code (or the account) is unknown.
  bool confirmTelegram(const QString& code, const QString& email);
  bool refuseTelegram(const QString& code);
  // The code's time runs out now.
  bool expireTelegram(const QString& code);

  // ---- what was served, in order of arrival
  QList<ServedRequest> log() const;
  QList<ServedRequest> served(const QString& path) const;
  void clearLog();
  // Called once per request after it was answered (not for stalled ones).
  void onServed(std::function<void(const ServedRequest&)> fn);

  struct State;

 private:
  std::shared_ptr<State> _s;
};

// The PNG of a QR code of the text (empty when it does not fit in one).
QByteArray qrPng(const QByteArray& text);

}  // namespace kestro::test
