/*
 * Backs the account screen and its wallet sheet. Both models derive their texts from the account's
 * cached record on each read and signal changed when the record or the language moves, so they
 * keep no copy of it. AccountModel owns the wallet model, hands it its own dependencies and calls
 * opened() before asking for the sheet to be shown. Longer actions are coroutines that hold a weak
 * pointer to _alive and test it after waiting, before they use the model again.
 */
#include "screens/account_model.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QTextBoundaryFinder>
#include <cmath>

#include "desktop.h"
#include "kit/async.h"
#include "kit/log.h"
#include "kit/observable.h"
#include "kit/settings.h"
#include "l10n/lang.h"
#include "net_hosts.h"
#include "os/desktop_os.h"
#include "os/platform.h"
#include "settings_defaults.h"
#include "widgets/feedback.h"

namespace kestro {

namespace {

// A number of the record; none when absent or not a number.
std::optional<double> numberOf(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  // Infinities and NaN count as absent, so callers can format or convert the number without
  // checking.
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// A missing or non-string value and one of blanks alone all give the empty string, so callers need
// a single test.
QString textOf(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? fromStd(it->get<std::string>()).trimmed() : QString();
}

QString amountText(double amount) { return t().toman(money(amount)); }

}  // namespace

// ---------------------------------------------------------------- wallet sheet

WalletSheetModel::WalletSheetModel(QObject* parent) : WalletSheetModel(Deps{}, parent) {}

WalletSheetModel::WalletSheetModel(Deps deps, QObject* parent) : QObject(parent), _d(std::move(deps)) {
  // The default captures the account and not the model, so it does not depend on where the model
  // or its _d lives.
  if (!_d.refresh) _d.refresh = [account = &_d.account](qint64 ms) { return account->refresh(ms); };
  connect(&_d.account, &Account::meChanged, this, &WalletSheetModel::changed);
  connect(&Lang::I(), &Lang::codeChanged, this, &WalletSheetModel::changed);
}

QString WalletSheetModel::balanceText() const {
  const std::optional<Json>& me = _d.account.me();
  const std::optional<double> balance = me ? numberOf(*me, "balance") : std::nullopt;
  // The dash stands for an unknown balance; a balance of zero is shown as an amount.
  return balance ? amountText(*balance) : QStringLiteral("—");
}

QVariantList WalletSheetModel::presets() const {
  QVariantList out;
  // Typed text takes precedence, so no preset is marked while there is some. The pick itself is
  // kept and is marked again once the field is emptied.
  const bool typed = !_custom.trimmed().isEmpty();
  for (const qint64 amount : kPresets)
    out << QVariantMap{{QStringLiteral("amount"), amountText(double(amount))},
                       {QStringLiteral("picked"), !typed && _picked == amount}};
  return out;
}

void WalletSheetModel::setCustom(const QString& text) {
  if (text == _custom) return;
  _custom = text;
  _error.clear();
  emit customChanged();
  emit changed();
}

void WalletSheetModel::setError(const QString& text) {
  if (assignChanged(_error, text)) emit changed();
}

// Reads Latin, Persian and Arabic digits, even mixed, and skips every other character, so 12,000
// with its separator gives 12000. No digits at all, or a value of zero, gives none with tooLarge
// false; only passing the limit sets tooLarge.
std::optional<qint64> WalletSheetModel::typedAmount(const QString& text, bool* tooLarge) {
  if (tooLarge) *tooLarge = false;
  qint64 value = 0;
  bool any = false;
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    int digit = -1;
    if (u >= u'0' && u <= u'9') digit = u - u'0';
    else if (u >= 0x06F0 && u <= 0x06F9) digit = u - 0x06F0;
    else if (u >= 0x0660 && u <= 0x0669) digit = u - 0x0660;
    if (digit < 0) continue;
    any = true;
    // Tests the limit before multiplying, so value cannot overflow. With a limit of 100, value 10
    // and digit 0 compare 10 with 10 and pass; digit 1 compares 10 with 99 / 10 = 9 and is
    // refused.
    if (value > (kMaxAmount - digit) / 10) {
      if (tooLarge) *tooLarge = true;
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  if (!any || value < 1) return std::nullopt;
  return value;
}

// Starts each showing of the sheet from a clean state, whatever the last one left behind.
void WalletSheetModel::opened() {
  _open = true;
  _picked.reset();
  _custom.clear();
  _busy = false;
  _error.clear();
  emit customChanged();
  emit changed();
  // Not awaited: the sheet shows the cached balance at once, and a newer record arrives through
  // meChanged. The outer timeout ends the wait even if the refresh ignores its own limit.
  spawnQuiet(withTimeout(_d.refresh(kRefreshMs), kRefreshMs, QStringLiteral("wallet refresh"), _d.clock));
}

void WalletSheetModel::closed() {
  _open = false;
  // This ends the busy state that topUpFlow leaves set.
  if (assignChanged(_busy, false)) emit changed();
}

void WalletSheetModel::pick(int index) {
  if (index < 0 || index >= int(kPresets.size())) return;
  _picked = kPresets[size_t(index)];
  // The typed text must go, or topUpFlow would prefer it to the preset just picked.
  _custom.clear();
  _error.clear();
  emit customChanged();
  emit changed();
}

void WalletSheetModel::topUpInBot() {
  emit closeRequested();
  if (_d.openBot) _d.openBot();
}

// Chooses the amount, typed before picked, and passes it to the site's top-up page. The sheet is
// asked to close when that call returns, or at once when no openSite is given.
QCoro::Task<> WalletSheetModel::topUpFlow() {
  if (_busy) co_return;
  bool tooLarge = false;
  std::optional<qint64> amount = typedAmount(_custom, &tooLarge);
  // Tested before the fallback to the preset, since an oversized amount also comes back as none
  // and would otherwise be replaced silently by the picked one.
  if (tooLarge) {
    setError(t().walletAmountTooLarge());
    co_return;
  }
  if (!amount) amount = _picked;
  if (!amount) {
    setError(t().walletAmountMissing());
    co_return;
  }
  const std::weak_ptr<int> alive = _alive;
  // Set before the first await, so a second tap meets the check at the top and does not open the
  // site twice.
  _busy = true;
  _error.clear();
  emit changed();
  if (_d.openSite) {
    QCoro::Task<> opening = _d.openSite(QStringLiteral("topup"), amount);
    co_await std::move(opening);
  }
  // Busy stays until the sheet closes.
  if (!alive.expired() && _open) emit closeRequested();
}

// ---------------------------------------------------------------- account screen

AccountModel::AccountModel(QObject* parent) : AccountModel(Deps{}, parent) {}

// The wallet is built before the body fills in defaults, so an absent refresh reaches it empty and
// its own constructor supplies one.
AccountModel::AccountModel(Deps deps, QObject* parent)
    : QObject(parent),
      _d(std::move(deps)),
      _wallet({.account = _d.account, .clock = _d.clock, .refresh = _d.refresh, .openSite = _d.openSite, .openBot = _d.openBot}) {
  if (!_d.refresh) _d.refresh = [account = &_d.account](qint64 ms) { return account->refresh(ms); };
  if (_d.version.isEmpty()) _d.version = QStringLiteral(KESTRO_VERSION);
  if (!_d.autostartOn) _d.autostartOn = [] { return autostartCommand().has_value(); };
  if (!_d.setAutostart) _d.setAutostart = [](bool on) { return Desktop::I().setAutostart(on); };
  // Read once: a change made outside the app shows when the home shell is made again.
  try {
    // A failure to read the setting shows as off and does not keep the screen from being made.
    _autostart = _d.autostartOn();
  } catch (...) {
    _autostart = false;
  }
  _proxyOnly = _d.vpn.core().proxyOnly();
  // Another screen may switch the mode (the connection-service dialog connects proxy-only);
  // the connection's status moves with it.
  connect(&_d.vpn, &Vpn::statusChanged, this, [this] {
    // The connection's status changes for many reasons; the signal goes out only when the mode
    // really differs from the one shown.
    if (assignChanged(_proxyOnly, _d.vpn.core().proxyOnly())) emit changed();
  });
  connect(&_d.account, &Account::meChanged, this, &AccountModel::changed);
  connect(&Lang::I(), &Lang::codeChanged, this, &AccountModel::changed);
}

AccountModel::~AccountModel() { hide(); }

// The flag only silences messages and the sign-in request; actions already running still finish
// their work.
void AccountModel::hide() { _shown = false; }

QString AccountModel::avatar() const {
  const std::optional<Json>& me = _d.account.me();
  const QString name = me ? textOf(*me, "name") : QString();
  if (name.isEmpty()) return QStringLiteral("K");
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, name);
  // Cuts after the first grapheme, not the first QChar, so an emoji or a letter with combining
  // marks stays whole.
  const qsizetype end = graphemes.toNextBoundary();
  return name.left(end > 0 ? end : 1).toUpper();
}

QString AccountModel::name() const {
  const std::optional<Json>& me = _d.account.me();
  // The ellipsis means no record yet; a record without a name gets the generic user name instead.
  if (!me) return QStringLiteral("…");
  const QString name = textOf(*me, "name");
  return name.isEmpty() ? t().kestroUser() : name;
}

QString AccountModel::detail() const {
  const std::optional<Json>& me = _d.account.me();
  if (!me) return QString();
  // A missing id counts as 0. Positive ids belong to Telegram accounts, zero and negative ones to
  // site accounts.
  const qint64 id = qint64(numberOf(*me, "id").value_or(0));
  const QString user = textOf(*me, "username");
  QStringList parts;
  // The sign is dropped for display: id 42 with username ann gives #42 · @ann, while id -7 without
  // a username gives #7 and the site account label. Id 0 shows no number.
  if (id != 0) parts << QStringLiteral("#") + QString::number(id < 0 ? -id : id);
  if (!user.isEmpty()) parts << QStringLiteral("@") + user;
  if (id <= 0) parts << t().siteAccount();
  // A left-to-right mark first: the line reads left to right in every language.
  return parts.isEmpty() ? QString() : QChar(0x200E) + parts.join(QStringLiteral(" · "));
}

bool AccountModel::telegramLinked() const {
  const std::optional<Json>& me = _d.account.me();
  return me && numberOf(*me, "id").value_or(0) > 0;
}

QString AccountModel::telegramStatus() const {
  const std::optional<Json>& me = _d.account.me();
  const QString user = me ? textOf(*me, "username") : QString();
  // Read left to right: the mark before the handle.
  return user.isEmpty() ? t().linkedOk() : QChar(0x200E) + QStringLiteral("✓ @") + user;
}

// The record is required here because telegramLinked is also false when there is none, which must
// not read as a site account.
bool AccountModel::siteLinked() const { return hasRecord() && !telegramLinked(); }

QString AccountModel::balanceText() const {
  const std::optional<Json>& me = _d.account.me();
  const std::optional<double> balance = me ? numberOf(*me, "balance") : std::nullopt;
  return balance ? amountText(*balance) : QStringLiteral("—");
}

QString AccountModel::aboutText() const {
  // Any platform other than windows gets the Linux suffix.
  const bool windows = os::platformName() == "windows";
  return t().aboutLine(faDigits(_d.version)) + (windows ? t().windowsSuffix() : t().linuxSuffix());
}

QString AccountModel::siteDomain() const { return settings::mainDomain(); }

QVariantList AccountModel::contacts() const {
  const QString domain = siteDomain();
  const auto row = [](const char* badge, const QString& title, const QString& sub) {
    return QVariantMap{{QStringLiteral("badge"), QString::fromUtf8(badge)}, {QStringLiteral("title"), title}, {QStringLiteral("sub"), sub}};
  };
  // The row order is a contract with contact(), which acts on the index: a row added or moved here
  // needs the same change in its switch. The rows show the main domain, while the web pages open
  // on webHost().
  return {row("🌐", t().siteRow(), domain),
          row("🛒", t().buyOnSiteRow(), domain + QStringLiteral("/app")),
          row("📣", t().channelRow(), QStringLiteral("@") + QLatin1String(kChannel)),
          row("🤖", t().botRow(), QStringLiteral("@KestroBot")),
          row("💬", t().support(), t().supportSub()),
          row("📘", t().guideRow(), domain + QStringLiteral("/guide")),
          row("✉️", t().email(), QStringLiteral("support@") + domain)};
}

QString AccountModel::reportServer(const ServerPtr& server) {
  if (!server) return QStringLiteral("-");
  if (server->wg) return QStringLiteral("wireguard %1:%2").arg(server->wg->host).arg(server->wg->port);
  return server->link.section(QStringLiteral("://"), 0, 0);
}

QString AccountModel::webHost() const { return _d.webHost ? _d.webHost() : Net::I().webHost(); }

// An exception from the opener is turned into false, so callers need not guard against one.
bool AccountModel::open(const QUrl& url) {
  try {
    return _d.openUrl ? _d.openUrl(url) : QDesktopServices::openUrl(url);
  } catch (...) {
    return false;
  }
}

void AccountModel::toast(const QString& text) {
  if (_d.toast)
    _d.toast(text);
  else
    Feedback::I().toast(text);
}

// ---------------------------------------------------------------- actions

QCoro::Task<> AccountModel::refreshFlow() {
  // One refresh at a time: further requests return at once until the running one ends.
  if (_refreshing) co_return;
  const std::weak_ptr<int> alive = _alive;
  _refreshing = true;
  emit changed();
  try {
    co_await _d.refresh(Account::kRefreshTimeoutMs);
  } catch (...) {
    // The cached record stays on screen.
  }
  if (alive.expired()) co_return;
  // Reached after a failure too, since the exception was swallowed above; otherwise the model
  // would stay in its refreshing state.
  _refreshing = false;
  emit changed();
}

void AccountModel::askLinkTelegram() {
  if (hasRecord()) emit linkTelegramAsked();
}

void AccountModel::linkTelegram() {
  // The request is dropped once the screen is hidden, so a late confirmation does not start a
  // sign-in.
  if (_shown) emit signInRequested();
}

void AccountModel::openWebsiteAccount() { open(QUrl(QStringLiteral("https://%1/app").arg(webHost()))); }

QCoro::Task<> AccountModel::setAutostart(bool on) {
  const std::weak_ptr<int> alive = _alive;
  QCoro::Task<> writing = _d.setAutostart(on);
  co_await std::move(writing);
  if (alive.expired()) co_return;
  // The switch follows the finished write: if writing throws, the coroutine ends before this line
  // and the old value stays shown.
  if (assignChanged(_autostart, on)) emit changed();
}

QCoro::Task<> AccountModel::setProxyOnly(bool on) {
  const std::weak_ptr<int> alive = _alive;
  // The core must hold the new mode before modeChanged() runs, because the connection is brought
  // back from it.
  co_await _d.vpn.core().setProxyOnly(on);
  if (alive.expired()) co_return;
  if (assignChanged(_proxyOnly, on)) emit changed();
  // A running connection comes back in the new mode.
  co_await _d.vpn.modeChanged();
  // The model may have gone, or its screen been hidden, during the second wait; the mode is
  // switched all the same and only the message is left out.
  if (alive.expired() || !_shown) co_return;
  toast(on ? t().proxyOnlyOn() : t().fullVpnOn());
}

void AccountModel::openWallet() {
  if (!hasRecord()) return;
  // The reset comes before the signal, so the sheet never appears with the previous amount or
  // error.
  _wallet.opened();
  emit walletRequested();
}

void AccountModel::openBuy() {
  if (_d.openBuy) _d.openBuy();
}

// The index is the row's position in contacts(); one outside 0 to 6 does nothing.
void AccountModel::contact(int index) {
  const QString host = webHost();
  switch (index) {
    case 0:
      open(QUrl(QStringLiteral("https://") + host));
      break;
    case 1:
      // The buy page goes through openSite like the top-up, here without an amount; the task is
      // left to run on its own.
      if (_d.openSite) spawnQuiet(_d.openSite(QStringLiteral("buy"), std::nullopt));
      break;
    case 2:
      open(QUrl(QStringLiteral("https://%1/%2").arg(settings::tgLinkHost(), QLatin1String(kChannel))));
      break;
    case 3:
    // The bot row and the support row both lead to the bot.
    case 4:
      if (_d.openBot) _d.openBot();
      break;
    case 5:
      open(QUrl(QStringLiteral("https://%1/guide").arg(host)));
      break;
    case 6:
      open(QUrl(QStringLiteral("mailto:support@") + siteDomain()));
      break;
    default:
      break;
  }
}

QCoro::Task<> AccountModel::signOutFlow() {
  // Repeated taps during the logout return here, so only one logout request is sent.
  if (_signingOut) co_return;
  _signingOut = true;
  emit changed();
  try {
    co_await _d.api.logout();
  } catch (...) {
    // The token is gone from memory whatever the store said; the user is signed out here.
    wlog(QStringLiteral("sign-out: ") + errorText(std::current_exception()));
  }
  // Raised after a failed logout as well, so an unreachable server cannot keep the user signed in
  // on this device.
  _d.api.raiseSignOut();
}

// Gathers the version, system, connection state, server summary and log lines at the moment of the
// call. The text is copied even when the screen is hidden; only the message depends on it being
// shown.
void AccountModel::copyReport() {
  ReportInfo info;
  info.version = _d.version;
  info.platform = reportPlatform();
  info.osVersion = reportOsVersion();
  info.state = _d.vpn.state();
  info.server = reportServer(_d.vpn.current());
  info.entries = logLines();
  const QString report = reportText(info);
  if (_d.copy)
    _d.copy(report);
  else
    QGuiApplication::clipboard()->setText(report);
  if (_shown) toast(t().reportCopied());
}

}  // namespace kestro
