/*
 * Asks the backend where a service can be renewed and leads the user there. open() filters the two
 * links it gets: one usable link is launched at once, two go to _offer, which fills and opens the
 * sheet, and none does nothing. The sheet's choices close it and then launch the stored link.
 * Changes of the sheet and of the language are announced through the one signal, changed.
 */
#include "renew.h"

#include <QDesktopServices>
#include <QUrlQuery>

#include "desktop.h"
#include "kit/log.h"
#include "kit/settings.h"
#include "l10n/lang.h"
#include "widgets/feedback.h"

namespace kestro {

namespace {
// A link of the answer when it may be opened; anything else counts as none.
QString usable(const std::optional<QString>& link) {
  if (!link || link->isEmpty()) return QString();
  if (Links::openableOutside(*link)) return *link;
  wlog(QStringLiteral("renew: link not opened (%1)").arg(QUrl(*link).scheme().left(16)));
  return QString();
}
}  // namespace

Renew::Renew() : Renew(Deps{}) {}

Renew::Renew(Deps deps) : _d(std::move(deps)) {
  // The sheet's title follows the language.
  connect(&Lang::I(), &Lang::codeChanged, this, &Renew::changed);
}

Renew& Renew::I() {
  static Renew* renew = new Renew;  // never freed
  return *renew;
}

// Built on each read from the stored name, which closing the sheet does not clear.
QString Renew::title() const { return t().renewTitle(_name); }

bool Renew::_openUrl(const QUrl& url) {
  try {
    return _d.openUrl ? _d.openUrl(url) : QDesktopServices::openUrl(url);
  } catch (...) {
    return false;
  }
}

void Renew::_toast(const QString& text) {
  if (_d.toast)
    _d.toast(text);
  else
    Feedback::I().toast(text);
}

QCoro::Task<> Renew::open(QObject* screen, Json service) {
  // Tracks the screen across the await, so an answer that arrives after it is gone neither opens a
  // link nor shows a message.
  const QPointer<QObject> alive = screen;
  Api::Renewal answer;
  QString failure;
  try {
    answer = co_await _d.api.renew(jsonInt(service, "id"));
  } catch (const ApiError& e) {
    // The backend's own message is shown for an error answer; other exceptions get the general
    // text about an unreachable server.
    failure = e.error;
  } catch (...) {
    failure = t().serverUnreachable();
  }
  if (!alive) co_return;
  if (!failure.isEmpty()) {
    _toast(failure);
    co_return;
  }
  const QString site = usable(answer.site);
  const QString bot = usable(answer.bot);
  if (!site.isEmpty() && !bot.isEmpty())
    _offer(jsonText(service, "name"), site, bot);
  else if (!site.isEmpty())
    _launch(site);
  else if (!bot.isEmpty())
    _launch(bot);
}

void Renew::_launch(const QString& url) {
  const QUrl link(url);
  if (link.host().compare(settings::tgLinkHost(), Qt::CaseInsensitive) == 0) {
    const QString domain = link.path().section(QLatin1Char('/'), 0, 0, QString::SectionSkipEmpty);
    if (!domain.isEmpty()) {
      QUrl app(QStringLiteral("tg://resolve"));
      QUrlQuery query;
      query.addQueryItem(QStringLiteral("domain"), domain);
      const QUrlQuery given(link);
      if (given.hasQueryItem(QStringLiteral("start")))
        query.addQueryItem(QStringLiteral("start"), given.queryItemValue(QStringLiteral("start"), QUrl::FullyDecoded));
      app.setQuery(query);
      // When no handler takes the tg link, or opening it throws, _openUrl gives false and the web
      // link below is used instead.
      if (_openUrl(app)) return;
    }
  }
  _openUrl(link);
}

void Renew::_offer(const QString& name, const QString& site, const QString& bot) {
  _name = name;
  _site = site;
  _bot = bot;
  _open = true;
  emit changed();
}

void Renew::_close() {
  if (!_open) return;
  _open = false;
  emit changed();
}

void Renew::onSite() {
  // Copied before closing, because _close signals changed and a listener could run code that
  // replaces the stored links.
  const QString site = _site;
  _close();
  if (!site.isEmpty()) _launch(site);
}

void Renew::inBot() {
  const QString bot = _bot;
  _close();
  if (!bot.isEmpty()) _launch(bot);
}

void Renew::dismiss() { _close(); }

}  // namespace kestro
