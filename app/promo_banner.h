#pragma once
// The one promotional line of the backend, at the top of the home shell and of the sign-in
// screen: fetched when a placement is made (at most every 10 minutes) and every 30 minutes,
// and gone for good once the user closed it (the ids of the 30 banners closed last are kept).
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "api.h"
#include "kit/clock.h"
#include "kit/json.h"
#include "kit/prefs.h"

namespace kestro {

class PromoBanner : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the process banner, from Screens")
  Q_PROPERTY(bool shown READ shown NOTIFY currentChanged)
  Q_PROPERTY(QString text READ text NOTIFY currentChanged)
  // The call-to-action's label; empty: no button.
  Q_PROPERTY(QString button READ button NOTIFY currentChanged)
  // Whether tapping the row opens something.
  Q_PROPERTY(bool tappable READ tappable NOTIFY currentChanged)

 public:
  static constexpr qint64 kEveryMs = 1'800'000;
  static constexpr qint64 kLeastGapMs = 600'000;
  static constexpr qint64 kRequestMs = 15'000;
  static constexpr int kClosedKept = 30;

  struct Deps {
    Api& api = Api::I();
    Prefs& prefs = Prefs::I();
    Clock& clock = Clock::I();
    // Opens a link outside the app; none: QDesktopServices.
    std::function<bool(const QUrl&)> openUrl;
    // Views on sample data fetch nothing; none: whether KESTRO_UI_TEST is set.
    std::optional<bool> sampleRun;
  };

  PromoBanner();
  explicit PromoBanner(Deps deps);
  // The process banner, created on first use and never freed.
  static PromoBanner& I();

  const std::optional<Json>& current() const { return _current; }
  bool shown() const { return _current.has_value(); }
  QString text() const;
  QString button() const;
  bool tappable() const;

  // A placement was made (force: the periodic fetch). Starts the periodic fetch on its first
  // call; unforced fetches come at most every 10 minutes.
  Q_INVOKABLE void refresh(bool force = false) { spawnQuiet(_refresh(force)); }
  QCoro::Task<> _refresh(bool force);
  // The close button: the banner goes, and its id is remembered.
  Q_INVOKABLE void close();
  // A tap on the row or its button: the link opens when it may.
  Q_INVOKABLE void tap();
  // What is shown (the fetch, and views on sample data, set it).
  void _setCurrent(std::optional<Json> banner);

 signals:
  void currentChanged();

 private:
  QString _link() const;

  Deps _d;
  std::optional<Json> _current;
  std::optional<qint64> _fetchedAt;
  bool _periodic = false;
  Timer _timer;
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

}  // namespace kestro
