/*
 * Shows from the command line how an account and the app itself are kept current. The sync command
 * loads the stored services, needs a sign-in, and then runs two rounds of AccountSync one after
 * the other, comparing the stamps they return. The update command needs no sign-in: it asks
 * update_check for a verdict and prints the latest build along with whether and why it would be
 * offered. Both identify to the backend before they ask it anything else.
 */
#include "sync_commands.h"

#include "account.h"
#include "account_commands.h"
#include "api.h"
#include "kit/log.h"
#include "services.h"
#include "settings_defaults.h"
#include "sync.h"
#include "update_check.h"

namespace kestro::cli {

namespace {

// One round of the long poll: the stamp now (and any support messages it reports), then one
// wait for it to move, and what the move changed.
QCoro::Task<int> syncCmd(const QStringList& args) {
  const Command& cmd = command(QStringLiteral("sync"));
  if (!args.isEmpty()) co_return usageError(cmd, QStringLiteral("takes no arguments"));
  if (!co_await loadServices()) co_return kFailed;
  Api& api = Api::I();
  // Without a token there is no account to follow, so the command stops before it contacts the
  // backend.
  if (!api.token()) {
    err(QStringLiteral("not signed in; sign in with \"kestro-cli login\""));
    co_return kFailed;
  }
  co_await api.identify();
  Account::I().loadSaved();
  AccountSync& sync = AccountSync::I();
  // Must be in place before the first round, which can already report support messages.
  sync.messageHook = [](const QString& text) { out(text); };
  // Taken once and passed to both rounds, so that they belong to the same generation.
  const int gen = sync.generation();
  try {
    std::optional<AccountSync::Round> now = co_await sync.round(gen);
    out(QStringLiteral("stamp %1, %2 support message(s)").arg(now->stamp.isEmpty() ? QStringLiteral("(none)") : now->stamp).arg(sync.supportCount()));
    // Goes to stderr so that stdout carries results only. The limit is in milliseconds and shown
    // in whole seconds: 25000 would read as 25.
    err(QStringLiteral("waiting for a change (up to %1 s)…").arg(Api::kStampMs / 1000));
    std::optional<AccountSync::Round> next = co_await sync.round(gen);
    // Tested in this order because a changed account is the main news. Otherwise equal stamps mean
    // the wait ended without a move, and different ones mean the stamp moved but the account
    // stayed as it was.
    if (next->accountChanged)
      out(QStringLiteral("account changed (stamp %1)").arg(next->stamp));
    else if (next->stamp == now->stamp)
      out(QStringLiteral("no change (stamp %1)").arg(next->stamp));
    else
      out(QStringLiteral("no account change (stamp %1)").arg(next->stamp));
  } catch (const ApiError& e) {
    // An ended sign-in is tested first, as signing in again is the remedy whatever status came
    // with it. Statuses without a text of their own show the backend's error and number.
    if (e.signedOut || e.status == 401)
      err(QStringLiteral("kestro-cli sync: the backend ended the sign-in; sign in again"));
    else if (e.status == 404)
      err(QStringLiteral("kestro-cli sync: the backend has no change stamp here (404)"));
    else
      err(QStringLiteral("kestro-cli sync: %1 (%2)").arg(e.error).arg(e.status));
    co_return kFailed;
  } catch (...) {
    err(QStringLiteral("kestro-cli sync: ") + errorText(std::current_exception()));
    co_return kFailed;
  }
  // The caches of a refresh are written in the background; this process ends right after.
  co_await Services::I().saved();
  co_return kOk;
}

QCoro::Task<int> updateCmd(const QStringList& args) {
  const Command& cmd = command(QStringLiteral("update"));
  // The list must be exactly "check", so a bare "update" is a usage error as well.
  if (args != QStringList{QStringLiteral("check")}) co_return usageError(cmd, QStringLiteral("the only command is \"check\""));
  co_await loadTexts();
  co_await Api::I().identify();
  const qint64 build = update_check::buildNumber();
  const UpdateVerdict v = co_await update_check::probe({}, build, update_check::enabledHere());
  out(QStringLiteral("this build: %1 (build %2)").arg(QStringLiteral(KESTRO_VERSION)).arg(build));
  if (v.latest) {
    const LatestBuild& b = *v.latest;
    out(QStringLiteral("latest: %1 (build %2), %3")
            .arg(b.versionName.isEmpty() ? QStringLiteral("-") : b.versionName)
            .arg(b.versionCode)
            .arg(b.exeUrl.toString()));
    // With a minimum of 120 and a forced verdict this prints "builds below 120 must update: this
    // one must"; when not forced, the part from the colon on is left out.
    if (b.minSupported) out(QStringLiteral("builds below %1 must update%2").arg(*b.minSupported).arg(v.forced ? QStringLiteral(": this one must") : QString()));
  }
  if (v.offered) {
    out(QStringLiteral("offered: yes%1").arg(v.forced ? QStringLiteral(" (forced)") : QString()));
    co_return kOk;
  }
  out(QStringLiteral("offered: no: ") + v.why);
  // Not being offered a build is a valid answer, so it returns kOk as long as the latest build is
  // known; kFailed means none was learned.
  co_return v.latest ? kOk : kFailed;
}

}  // namespace

// Only sync is marked as changing state, since a round can refresh stored caches; update check
// therefore runs without the write lock.
std::vector<Command> syncCommands() {
  return {
      {QStringLiteral("sync"), QString(),
       QStringLiteral("one round of the account's long poll: the change stamp now, then what its next move changed"), true, syncCmd},
      {QStringLiteral("update"), QStringLiteral("check"),
       QStringLiteral("the latest Windows build the backend offers, and whether this app would offer it (and why not)"), false,
       updateCmd},
  };
}

}  // namespace kestro::cli
