#pragma once
// The services the user can connect with: the account's (V2Ray-type services with share links,
// and WireGuard services) followed by the configs imported on this device, and which of them
// is chosen for connecting. The connection controller takes its servers from `current`.
//
// The account's list is cached in the secure store (`services_cache`, it holds credentials);
// WireGuard services the user removed from view are remembered by their signature
// (`wg_hidden`), so a renewal or any change of plan shows them again.
#include <QList>
#include <QObject>
#include <QString>
#include <map>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

#include "api.h"
#include "kit/async.h"
#include "kit/clock.h"
#include "kit/json.h"
#include "kit/prefs.h"
#include "kit/secure_store.h"
#include "local_services.h"

namespace kestro {

class Services : public QObject {
  Q_OBJECT

 public:
  // A service record; local records are the very objects of LocalServices.
  using Record = LocalServices::Record;

  static constexpr qint64 kRefreshTimeoutMs = 25'000;
  static constexpr double kGiB = 1'073'741'824.0;

  struct Deps {
    Api& api = Api::I();
    LocalServices& local = LocalServices::I();
    Prefs& prefs = Prefs::I();
    SecureStore& secure = SecureStore::I();
    Clock& clock = Clock::I();
  };

  Services();
  explicit Services(Deps deps);
  // The process list, created on first use and never freed.
  static Services& I();

  // The account's services that are not hidden (each passed through expireLocally), then the
  // local ones.
  const std::vector<Record>& list() const { return _list; }
  std::optional<qint64> selected() const { return _selected; }
  bool loading() const { return _loading; }
  // The record of `selected` in the list; null without one.
  Record current() const;
  // The records whose status is "active", in list order.
  std::vector<Record> active() const;

  // Fetches the account's services and WireGuard services, bounded by timeoutMs. While one
  // runs, a second call waits for the same one. A failure of the services call changes nothing.
  QCoro::Task<> refresh(qint64 timeoutMs = kRefreshTimeoutMs);
  // At start when signed in: the local configs, the hidden list and the cached account list,
  // unless a refresh filled the list first. Nothing here fails.
  QCoro::Task<> loadSaved();
  // After the local configs changed; `select` is chosen when given.
  QCoro::Task<> localChanged(std::optional<qint64> select = std::nullopt);
  // The service to connect with, remembered as the preference `service`.
  QCoro::Task<> choose(qint64 id);
  // At sign-in and sign-out: the account's services and their cache go; local ones stay.
  QCoro::Task<> clearSaved();
  // A local record leaves the local store; an account's WireGuard service is hidden while it
  // stays as it is now.
  QCoro::Task<> removeWireguard(Record record);

  // Completes once the cache writes started so far have ended (a program about to end).
  QCoro::Task<> saved() { return _writes.idle(); }

  // A copy marked "finished" without servers when an active service's end lies before `now`;
  // otherwise the record itself.
  static Record expireLocally(const Record& record, qint64 nowMs);
  // status|expires_at|total_bytes, each as text ("null" when absent).
  static QString signature(const Json& record);
  // A WireGuard service of the account as a service record.
  static Json wireguardRecord(const Json& item);

 signals:
  void listChanged();
  void selectedChanged();
  void loadingChanged();
  // Either of the above: the list or the choice.
  void changed();

 private:
  // The WireGuard services; none when the fetch failed other than with a 404.
  QCoro::Task<std::optional<QList<Json>>> _wireguard(qint64 timeoutMs);
  QCoro::Task<> _refresh(qint64 timeoutMs);
  void _apply(std::vector<Record> remote);
  void _loadHidden();
  bool _isHidden(const Json& record) const;
  // selected ← the preference when it names an active record, else the first active one.
  void _selectFromPreference();
  void _setSelected(std::optional<qint64> id);
  void _setLoading(bool on);

  Deps _d;
  std::vector<Record> _list;
  std::vector<Record> _remote;
  std::optional<qint64> _selected;
  bool _loading = false;
  std::map<QString, QString> _hidden;
  bool _hiddenLoaded = false;
  // Callers waiting for the running refresh; empty when none runs.
  bool _refreshing = false;
  std::vector<Deferred<>> _joined;
  Background _writes;
};

}  // namespace kestro
