#pragma once
// The signed-in user's profile: the answer of GET /app/me, kept whole and cached in the
// preference store (`me_cache`) so the screens show it before the network answers.
#include <QObject>
#include <optional>
#include <qcoro/qcorotask.h>

#include "api.h"
#include "kit/json.h"
#include "kit/prefs.h"

namespace kestro {

class Account : public QObject {
  Q_OBJECT

 public:
  static constexpr qint64 kRefreshTimeoutMs = 25'000;

  struct Deps {
    Api& api = Api::I();
    Prefs& prefs = Prefs::I();
  };

  Account();
  explicit Account(Deps deps);
  // The process account, created on first use and never freed.
  static Account& I();

  // None while signed out or not yet known.
  const std::optional<Json>& me() const { return _me; }

  // GET /app/me bounded by timeoutMs; the record replaces `me` and the cache. Errors propagate
  // and change nothing.
  QCoro::Task<> refresh(qint64 timeoutMs = kRefreshTimeoutMs);
  // `me` from the cache when nothing is known yet; an unreadable cache is ignored.
  void loadSaved();
  // Forgets the record and its cache.
  QCoro::Task<> clearSaved();

 signals:
  void meChanged();

 private:
  void _set(std::optional<Json> me);

  Deps _d;
  std::optional<Json> _me;
};

}  // namespace kestro
