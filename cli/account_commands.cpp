/*
 * Runs the account side of the command line: signing in and out, showing the account, listing
 * services and choosing one. accountCommands hands out a table of handlers; each checks its
 * arguments first, so a usage error costs neither a lock nor a request, and returns an exit code.
 * Commands that change saved state then take the data folder's lock through lockFor, while the two
 * that only show something ask WriteLock themselves and fall back to saved data. Saved state is
 * loaded before anything is fetched. The three ways to sign in meet in signedIn, and state is
 * shared through the Api, Account, Services and Vpn singletons.
 */
#include "account_commands.h"

#include <QDateTime>

#include "account.h"
#include "api.h"
#include "engine/cores.h"
#include "kit/async.h"
#include "kit/log.h"
#include "kit/write_lock.h"
#include "l10n/digits.h"
#include "l10n/lang.h"
#include "local_services.h"
#include "net.h"
#include "os/terminal.h"
#include "qr.h"
#include "services.h"
#include "sign_in.h"
#include "stop_signal.h"
#include "vpn.h"

namespace kestro::cli {

namespace {

// Limits in milliseconds: one account fetch, one services fetch, and the tunnel's disconnect
// during logout.
constexpr qint64 kAccountMs = 15'000;
constexpr qint64 kServicesMs = 20'000;
constexpr qint64 kSignOutMs = 8'000;

// A line typed by the user; on a terminal after a prompt on stderr, the characters hidden.
std::optional<QString> ask(const QString& prompt) {
  // With piped input no prompt is written, so scripts can feed the answers. The prompt goes to
  // stderr to keep stdout for results, and is flushed because it ends without a newline.
  if (os::stdinIsTerminal()) {
    const QByteArray p = prompt.toUtf8();
    std::fwrite(p.constData(), 1, size_t(p.size()), stderr);
    std::fflush(stderr);
  }
  const std::optional<std::string> line = os::readLineHidden();
  if (!line) return std::nullopt;
  return QString::fromStdString(*line);
}

// Whether the tunnel's in-app proxy answers: the sign-in texts differ with the tunnel up.
QCoro::Task<bool> tunnelUp() { co_return co_await cores::accepts(quint16(NetClient::kProxyPort), 250); }

// The exception is taken by value because the coroutine suspends on the tunnel probe before it
// reads it. The probe's answer picks the wording; the error's own text follows in brackets.
QCoro::Task<QString> unreachable(std::exception_ptr e) {
  const bool up = co_await tunnelUp();
  co_return SignIn::unreachableText(up) + QStringLiteral(" (") + errorText(e) + QLatin1Char(')');
}

// An empty string means "not known": the key is missing, null or not a number. Zero still gives
// text, so callers can tell it from a missing value: 0 becomes "0.0", and 31 with no decimals
// becomes "31".
QString number(const Json& r, const char* key, int decimals = 1) {
  const auto it = r.find(key);
  if (it == r.end() || !it->is_number()) return QString();
  return QString::number(it->get<double>(), 'f', decimals);
}

// A "servers" array wins even when it is empty; "links" counts only when "servers" is missing or
// not an array. The contains checks must come first, as indexing a const object by a missing key
// is undefined.
int serverCount(const Json& r) {
  if (r.contains("servers") && r["servers"].is_array()) return int(r["servers"].size());
  if (r.contains("links") && r["links"].is_array()) return int(r["links"].size());
  return 0;
}

// "until 2027-02-01 (31 days)", "no end date".
QString expiry(const Json& r) {
  const QString end = jsonText(r, "expires_at");
  const QString days = number(r, "days_left", 0);
  // Without an end date the days alone are shown, if known.
  if (end.isEmpty()) return days.isEmpty() ? QStringLiteral("no end date") : QStringLiteral("%1 days left").arg(days);
  const QDateTime at = QDateTime::fromString(end, Qt::ISODate);
  // The date is read in the time zone of the stamp itself, with no change to local time:
  // "2027-02-01T10:00:00Z" gives 2027-02-01. Text that does not parse is shown as it came.
  const QString date = at.isValid() ? at.date().toString(Qt::ISODate) : end;
  return days.isEmpty() ? QStringLiteral("until %1").arg(date) : QStringLiteral("until %1 (%2 days)").arg(date, days);
}

// "12.5 GB left of 50.0 GB", "unlimited data".
QString dataLeft(const Json& r) {
  QString total = number(r, "total_gb");
  // "gb" stands in for a missing "total_gb". Only when neither a total nor a remainder is known is
  // the plan called unlimited; a used-up one has left_gb 0 and reads "0.0 GB left of 50.0 GB".
  if (total.isEmpty()) total = number(r, "gb");
  const QString left = number(r, "left_gb");
  if (left.isEmpty() && total.isEmpty()) return QStringLiteral("unlimited data");
  if (left.isEmpty()) return QStringLiteral("%1 GB plan").arg(total);
  if (total.isEmpty()) return QStringLiteral("%1 GB left").arg(left);
  return QStringLiteral("%1 GB left of %2 GB").arg(left, total);
}

// One service for the JSON output. The set of keys is the same for each row: what the record lacks
// is written as null, and numbers are copied unrounded, unlike in dataLeft.
Json serviceRow(const Json& r, bool selected) {
  Json row = Json::object();
  for (const char* key : {"id", "name", "type", "status", "expires_at", "days_left", "total_gb", "used_gb", "left_gb", "protocol"})
    row[key] = r.contains(key) ? r[key] : Json(nullptr);
  if (row["total_gb"].is_null() && r.contains("gb")) row["total_gb"] = r["gb"];
  row["local"] = jsonBool(r, "local");
  row["servers"] = serverCount(r);
  row["selected"] = selected;
  return row;
}

// Prints what the account's fetch brought, or why it could not, and the account's name.
QCoro::Task<> greet() {
  // A failed fetch is only logged: by now the sign-in itself has succeeded, so the greeting falls
  // back to whatever account is held, or to a plain "signed in".
  try {
    co_await Account::I().refresh(kAccountMs);
  } catch (...) {
    wlog(QStringLiteral("cli: me: ") + errorText(std::current_exception()));
  }
  if (const std::optional<Json>& me = Account::I().me()) {
    const QString user = jsonText(*me, "username");
    out(QStringLiteral("signed in as %1%2").arg(jsonText(*me, "name"), user.isEmpty() ? QString() : QStringLiteral(" (@%1)").arg(user)));
  } else {
    out(QStringLiteral("signed in"));
  }
  if (co_await refreshServices(kServicesMs))
    out(QStringLiteral("%1 service(s); see \"kestro-cli services\"").arg(Services::I().list().size()));
}

// finish must come before greet, whose services fetch does nothing without a token. Failed fetches
// in greet still end in kOk; an exception from finish passes to the caller.
QCoro::Task<int> signedIn(QString token) {
  co_await SignIn().finish(std::move(token));
  co_await greet();
  co_return kOk;
}

// ---------------------------------------------------------------- login

// A sign-in by `attempt`, asking once for the two-step code when the backend wants one (the
// first such answer is a question, not a failure). `refusedText` says what a refusal shows;
// a failure to reach the backend is logged under `logPrefix` when one is given.
QCoro::Task<int> askingForCode(std::function<QCoro::Task<QString>(std::optional<QString>)> attempt,
                               std::function<QString(const ApiError&)> refusedText, QString logPrefix) {
  // Empty in the first round, set in the second, so the loop runs at most twice. Say the first
  // attempt is refused with totp set: the user types a code and the attempt is repeated with it.
  // If that is refused too, code is already set and the refusal is shown.
  std::optional<QString> code;
  for (;;) {
    // The outcome is kept in locals and handled after the try block, because C++ forbids co_await
    // inside a catch handler and the unreachable text needs one. Declared inside the loop, they
    // start empty in each round.
    std::optional<ApiError> refused;
    std::exception_ptr failure;
    QString token;
    try {
      QCoro::Task<QString> call = attempt(code);
      token = co_await std::move(call);
    } catch (const ApiError& e) {
      // An ApiError is an answer from the backend; any other exception is reported as a failure to
      // reach it.
      refused = e;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (!logPrefix.isEmpty()) wlog(logPrefix + errorText(failure).section(QLatin1Char('\n'), 0, 0));
      err(co_await unreachable(failure));
      co_return kFailed;
    }
    // Outside the try block, so an error while finishing the sign-in is not mistaken for a refusal
    // or an unreachable backend.
    if (!refused) co_return co_await signedIn(std::move(token));
    if (refused->totp && !code) {
      code = ask(t().totpLabel() + QStringLiteral(": "));
      // End of input and a blank line both count as giving up.
      if (!code || code->trimmed().isEmpty()) {
        err(QStringLiteral("kestro-cli login: no two-step code given"));
        co_return kFailed;
      }
      *code = latinDigits(code->trimmed());
      continue;
    }
    err(refusedText(*refused));
    co_return kFailed;
  }
}

QCoro::Task<int> emailLogin(const Command& cmd, QString address) {
  if (address.trimmed().isEmpty()) co_return usageError(cmd, QStringLiteral("give the e-mail address"));
  // Only an empty password is turned down; it is not trimmed here, since spaces may belong to it.
  const std::optional<QString> password = ask(QStringLiteral("Password: "));
  if (!password || password->isEmpty()) {
    err(t().enterEmailPass());
    co_return kFailed;
  }
  // The callable below holds this by reference and may run twice. It stays valid because this
  // coroutine's frame lives until signingIn has been awaited.
  SignIn signIn;
  // The callables live in locals: g++ 12 mishandles temporaries inside a co_await expression.
  std::function<QCoro::Task<QString>(std::optional<QString>)> attempt = [&signIn, address, password = *password](
                                                                            std::optional<QString> code) {
    return signIn.email(address, password, code);
  };
  QCoro::Task<int> signingIn = askingForCode(std::move(attempt), SignIn::emailErrorText, QString());
  co_return co_await std::move(signingIn);
}

QCoro::Task<int> codeLogin(const Command& cmd, QString code) {
  if (code.trimmed().isEmpty()) co_return usageError(cmd, QStringLiteral("give the code of the browser's sign-in link"));
  // The trimmed code is captured by value, and a second round sends the same code again together
  // with the two-step code.
  std::function<QCoro::Task<QString>(std::optional<QString>)> attempt = [code = code.trimmed()](std::optional<QString> totp) {
    return Api::I().exchange(code, totp);
  };
  std::function<QString(const ApiError&)> refused = [](const ApiError& e) { return e.error; };
  QCoro::Task<int> signingIn = askingForCode(std::move(attempt), std::move(refused), QStringLiteral("google exchange: "));
  co_return co_await std::move(signingIn);
}

// Gets a link from the backend, shows it as text and as a QR code, then waits for one of four
// endings: confirmed, refused, timed out or stopped by the user. Each settles `done` with the exit
// code, and the coroutine resumes from there.
QCoro::Task<int> telegramLogin() {
  Api::TgStart started;
  std::exception_ptr failure;
  try {
    started = co_await Api::I().tgStart();
  } catch (const ApiError& e) {
    wlog(QStringLiteral("tg login start: %1 %2").arg(e.status).arg(e.error));
    err(e.error);
    co_return kFailed;
  } catch (...) {
    failure = std::current_exception();
  }
  // Handled here and not in the catch block, where co_await is not allowed.
  if (failure) {
    wlog(QStringLiteral("tg login start: ") + errorText(failure));
    err(co_await unreachable(failure));
    co_return kFailed;
  }
  // Only a link we would open ourselves is shown; otherwise the bot's own link with the code.
  const QString link = SignIn::showableLink(started.url)
                           ? started.url
                           : SignIn::botAppLink(started.code).toString();
  // From here Ctrl-C ends the wait instead of the process.
  catchStopSignals();
  out(t().tgPhoneTitle());
  out(link);
  out(qr::terminalText(link));
  out(t().waitingBot());

  // The order of these three matters. They are destroyed in reverse, so scope goes first and cuts
  // the connections before done, which the handlers hold by reference, and wait disappear.
  TelegramWait wait;
  Deferred<int> done;
  QObject scope;
  QObject::connect(&wait, &TelegramWait::confirmed, &scope, [&done](const QString& token) {
    // A slot cannot be awaited, so it starts a coroutine of its own. Token and done are passed as
    // parameters, which are copied into the coroutine's frame; captures would live in the lambda
    // object, which is gone once the slot returns while signedIn is still suspended.
    [](QString token, Deferred<int> done) -> QCoro::Task<> {
      try {
        done.resolve(co_await signedIn(std::move(token)));
      } catch (...) {
        // Without this catch a failure in signedIn would leave done unsettled and the command
        // waiting.
        err(errorText(std::current_exception()));
        done.resolve(kFailed);
      }
    }(token, done);
  });
  QObject::connect(&wait, &TelegramWait::refused, &scope, [&done](const QString& text) {
    err(text);
    done.resolve(kFailed);
  });
  QObject::connect(&wait, &TelegramWait::timedOut, &scope, [&done] {
    err(t().loginTimeout());
    done.resolve(kFailed);
  });
  // Waits beside the sign-in for a stop signal. It can outlive telegramLogin, after which the wait
  // pointer dangles; done is settled by then, so the check on it must stay ahead of any use of
  // wait.
  [](Deferred<int> done, TelegramWait* wait) -> QCoro::Task<> {
    co_await stopRequested();
    if (done.settled()) co_return;
    wait->cancel();
    err(QStringLiteral("kestro-cli login: cancelled"));
    done.resolve(kFailed);
  }(done, &wait);
  // Started only after the handlers and the stop watcher are in place, so no outcome can arrive
  // unheard.
  wait.start(started.code);
  const int code = co_await done;
  wait.cancel();
  co_return code;
}

QCoro::Task<int> loginCmd(const QStringList& args) {
  const Command& cmd = command(QStringLiteral("login"));
  if (args.isEmpty()) co_return usageError(cmd, QStringLiteral("choose --email ADDRESS, --telegram or --code CODE"));
  const QString how = args[0];
  // This count check is what makes reading args[1] further down valid.
  if ((how == QLatin1String("--email") || how == QLatin1String("--code")) && args.size() != 2)
    co_return usageError(cmd, how + QStringLiteral(" takes one value"));
  if (how == QLatin1String("--telegram") && args.size() != 1) co_return usageError(cmd, QStringLiteral("--telegram takes no value"));
  if (how != QLatin1String("--email") && how != QLatin1String("--code") && how != QLatin1String("--telegram"))
    co_return usageError(cmd, QStringLiteral("unknown way to sign in: ") + how);
  if (!lockFor(cmd.name)) co_return kBusy;
  // Loads the saved token too, which the "signed in already" notice below depends on.
  if (!co_await loadServices()) co_return kFailed;
  co_await Api::I().identify();
  if (Api::I().token()) out(QStringLiteral("signed in already; this sign-in replaces it"));
  if (how == QLatin1String("--email")) co_return co_await emailLogin(cmd, args[1]);
  if (how == QLatin1String("--code")) co_return co_await codeLogin(cmd, args[1]);
  co_return co_await telegramLogin();
}

// ---------------------------------------------------------------- logout, account, services

QCoro::Task<int> logoutCmd(const QStringList& args) {
  const Command& cmd = command(QStringLiteral("logout"));
  if (!args.isEmpty()) co_return usageError(cmd, QStringLiteral("takes no arguments"));
  if (!lockFor(cmd.name)) co_return kBusy;
  co_await loadTexts();
  Api& api = Api::I();
  co_await api.load();
  co_await api.identify();
  // Read before logout drops the token. It only picks the closing message; the clearing below is
  // done either way.
  const bool held = api.token().has_value();
  // Here first: the token and the caches go whether or not the backend hears of it.
  co_await api.logout();
  // QCoro tasks start when called, so both clears are under way before the first is waited for.
  QCoro::Task<> services = Services::I().clearSaved();
  QCoro::Task<> account = Account::I().clearSaved();
  co_await std::move(services);
  co_await std::move(account);
  // No bought server stays chosen, remembered or connected.
  Vpn& vpn = Vpn::I();
  // A failure or a disconnect longer than 8 seconds is logged and the command goes on: the token
  // and caches are already gone, so the sign-out still counts as done.
  try {
    co_await vpn.init();
    co_await withTimeout(vpn.signOut(), kSignOutMs, QStringLiteral("disconnect on sign-out"));
  } catch (...) {
    wlog(QStringLiteral("cli: sign-out: ") + errorText(std::current_exception()));
  }
  // Waited for last, since the process may end as soon as the command returns.
  co_await api.logoutsSent();
  out(held ? QStringLiteral("signed out") : QStringLiteral("not signed in; the account's data on this device is cleared"));
  co_return kOk;
}

QCoro::Task<int> accountCmd(const QStringList& args) {
  const Command& cmd = command(QStringLiteral("account"));
  // True only when "--json" is the sole argument; anything else that is not empty is a usage
  // error.
  const bool json = args == QStringList{QStringLiteral("--json")};
  if (!args.isEmpty() && !json) co_return usageError(cmd, QStringLiteral("the only option is --json"));
  co_await loadTexts();
  Api& api = Api::I();
  co_await api.load();
  if (!api.token()) {
    err(QStringLiteral("not signed in; sign in with \"kestro-cli login\""));
    co_return kFailed;
  }
  co_await api.identify();
  Account& account = Account::I();
  // The saved account is read before the fetch so that there is something to show, marked as not
  // fresh, when the fetch fails.
  account.loadSaved();
  std::optional<Json> me = account.me();
  bool fresh = true;
  bool ended = false;
  try {
    // The cache is written only by the program that holds the data folder.
    if (WriteLock::acquire()) {
      co_await account.refresh(kAccountMs);
      me = account.me();
    } else {
      // Another program holds the data folder, so the account is asked for directly and Account's
      // cache is left alone.
      me = co_await api.me(kAccountMs);
    }
  } catch (const ApiError& e) {
    fresh = false;
    // A sign-in ended by the backend gets its own message below, so the error text is held back
    // here.
    ended = e.signedOut || e.status == 401;
    if (!ended) err(e.error);
  } catch (...) {
    fresh = false;
    err(t().serverUnreachable() + QStringLiteral(" (") + errorText(std::current_exception()) + QLatin1Char(')'));
  }
  if (ended) {
    // As the app does: the token and every account cache go (waited for: this process ends).
    if (WriteLock::acquire()) {
      co_await api.clear();
      co_await Services::I().clearSaved();
      co_await Account::I().clearSaved();
    }
    err(QStringLiteral("the backend ended the sign-in; sign in again with \"kestro-cli login\""));
    co_return kFailed;
  }
  if (!me) co_return kFailed;
  if (json) {
    // A copy, so that "fresh" appears in the output without entering the account's own data.
    Json o = *me;
    o["fresh"] = fresh;
    out(toJsonText(o, 2));
    co_return kOk;
  }
  if (!fresh) out(QStringLiteral("(as last fetched)"));
  out(QStringLiteral("name      %1").arg(jsonText(*me, "name")));
  if (me->contains("username")) out(QStringLiteral("username  @%1").arg(jsonText(*me, "username")));
  // dump prints the id whatever its JSON type: the number 42 as 42, a string with its quotes. The
  // balance is printed the same way.
  out(QStringLiteral("id        %1").arg(me->contains("id") ? fromStd((*me)["id"].dump()) : QStringLiteral("-")));
  const std::string balance = me->contains("balance") ? (*me)["balance"].dump() : std::string("-");
  out(QStringLiteral("balance   %1").arg(fromStd(balance)));
  co_return kOk;
}

QCoro::Task<int> servicesCmd(const QStringList& args) {
  const Command& cmd = command(QStringLiteral("services"));
  const bool json = args == QStringList{QStringLiteral("--json")};
  if (!args.isEmpty() && !json) co_return usageError(cmd, QStringLiteral("the only option is --json"));
  if (!co_await loadServices()) co_return kFailed;
  const bool signedIn = Api::I().token().has_value();
  // Signed out, there is nothing to fetch, so the local list counts as fresh. Signed in, it is
  // fresh only if the lock was obtained and the refresh succeeded.
  bool fresh = !signedIn;
  if (signedIn) {
    co_await Api::I().identify();
    // The cache is written only by the program that holds the data folder; beside it, the
    // list is the one it last stored.
    fresh = false;
    if (WriteLock::acquire()) fresh = co_await refreshServices(kServicesMs);
    if (!fresh) err(QStringLiteral("(the account's services as last fetched)"));
  }
  Services& services = Services::I();
  const std::optional<qint64> selected = services.selected();
  if (json) {
    Json list = Json::array();
    // selected is optional: when nothing is chosen it equals no id, so no row is marked.
    for (const Services::Record& r : services.list()) list.push_back(serviceRow(*r, selected == jsonInt(*r, "id")));
    out(toJsonText(Json{{"signed_in", signedIn}, {"fresh", fresh}, {"services", std::move(list)}}, 2));
    co_return kOk;
  }
  if (services.list().empty()) {
    out(signedIn ? QStringLiteral("no services; buy one on the website or add a config with \"kestro-cli import\"")
                 : QStringLiteral("no services; sign in with \"kestro-cli login\" or add a config with \"kestro-cli import\""));
    co_return kOk;
  }
  for (const Services::Record& r : services.list()) {
    const qint64 id = jsonInt(*r, "id");
    const QString kind = jsonBool(*r, "local") ? QStringLiteral("local") : jsonText(*r, "protocol", QStringLiteral("v2ray"));
    // Chained arg calls fill the lowest marker left, so the free-text name goes last, where a "%1"
    // inside it cannot swallow a later value. The widths line up the columns: id 7 becomes "   7",
    // "v2ray" is padded to 9 characters, and longer text is kept whole.
    out(QStringLiteral("%1 %2  %3  %4  %5  %6  %7 servers  %8")
            .arg(selected == id ? QLatin1Char('*') : QLatin1Char(' '))
            .arg(id, 4)
            .arg(kind.leftJustified(9))
            .arg(jsonText(*r, "status").leftJustified(8))
            .arg(expiry(*r), dataLeft(*r))
            .arg(serverCount(*r), 3)
            .arg(jsonText(*r, "name")));
  }
  co_return kOk;
}

QCoro::Task<int> useCmd(const QStringList& args) {
  const Command& cmd = command(QStringLiteral("use"));
  if (args.size() != 1) co_return usageError(cmd, QStringLiteral("give one service id (see \"kestro-cli services\")"));
  bool ok = false;
  const qint64 id = args[0].toLongLong(&ok);
  // The whole argument must be a decimal number: "12a" is refused and not read as 12.
  if (!ok) co_return usageError(cmd, QStringLiteral("\"%1\" is not a service id").arg(args[0]));
  if (!lockFor(cmd.name)) co_return kBusy;
  if (!co_await loadServices()) co_return kFailed;
  for (const Services::Record& r : Services::I().list()) {
    if (jsonInt(*r, "id") != id) continue;
    const QString status = jsonText(*r, "status");
    // A service without a status is refused as well.
    if (status != QLatin1String("active")) {
      err(QStringLiteral("kestro-cli use: %1 is %2; only an active service can be used").arg(jsonText(*r, "name"), status));
      co_return kFailed;
    }
    co_await Services::I().choose(id);
    out(QStringLiteral("selected %1 (%2)").arg(jsonText(*r, "name")).arg(id));
    co_return kOk;
  }
  err(QStringLiteral("kestro-cli use: no service has the id %1 (see \"kestro-cli services\")").arg(id));
  co_return kFailed;
}

}  // namespace

QCoro::Task<bool> loadServices() {
  // Comes first because the messages below are in the user's language.
  co_await loadTexts();
  try {
    co_await Api::I().load();
  } catch (...) {
    // Without a secure store nobody is signed in; commands that need it say so themselves.
    wlog(QStringLiteral("cli: token: ") + errorText(std::current_exception()));
  }
  co_await Services::I().loadSaved();
  const LocalServices& local = LocalServices::I();
  // Only unreadable local configs make this false; a token that could not be loaded leaves the
  // user signed out and the commands running.
  if (local.loaded()) co_return true;
  // No Secret Service: that and how to start one, in the user's language, is all there is to say.
  if (local.storeMissing())
    err(local.unreadableText());
  else
    err(local.unreadableText() + QStringLiteral(" (") + local.loadError() + QLatin1Char(')'));
  co_return false;
}

// With no current service the controller is given nullopt, which replaces what it had before.
void feed(Vpn& vpn) {
  const Services::Record r = Services::I().current();
  vpn.setService(r ? std::optional<Json>(*r) : std::nullopt);
}

QCoro::Task<bool> refreshServices(qint64 ms) {
  // False covers both signed out and failed. Nothing is shown to the user here: greet stays silent
  // on false, while servicesCmd says that the list is an older one.
  if (!Api::I().token()) co_return false;
  try {
    co_await Services::I().refresh(ms);
    // The cache is written in the background; this process may end right after.
    co_await Services::I().saved();
    co_return true;
  } catch (...) {
    wlog(QStringLiteral("cli: services: ") + errorText(std::current_exception()));
    co_return false;
  }
}

// The names must match those the handlers pass to command(). The flag is true for the three
// commands that call lockFor and false for the two that can also run beside the program holding
// the data folder.
std::vector<Command> accountCommands() {
  return {
      {QStringLiteral("login"), QStringLiteral("--email ADDRESS | --telegram | --code CODE"),
       QStringLiteral("sign in (password and two-step code are asked for; --code takes the browser's sign-in code)"), true, loginCmd},
      {QStringLiteral("logout"), QString(), QStringLiteral("sign out: the token, the account's services and their servers go"), true,
       logoutCmd},
      {QStringLiteral("account"), QStringLiteral("[--json]"), QStringLiteral("show the signed-in account"), false, accountCmd},
      {QStringLiteral("services"), QStringLiteral("[--json]"),
       QStringLiteral("list the services, bought and local (* marks the one to connect with)"), false, servicesCmd},
      {QStringLiteral("use"), QStringLiteral("ID"), QStringLiteral("choose the service to connect with"), true, useCmd},
  };
}

}  // namespace kestro::cli
