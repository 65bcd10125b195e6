#pragma once
// Keeps the signed-in app in step with the account: a long poll on the backend's change stamp
// that, when the account changed (a service bought, renewed or changed), refreshes the services
// and the profile and tells the user, and that announces new messages from support.
//
// Only the part of a stamp before its first "-m" names the account's state; what follows it
// counts support messages. The loop of one start runs while its generation is the current
// one, so a stop followed by a start never leaves two loops polling.
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "account.h"
#include "api.h"
#include "kit/clock.h"
#include "services.h"

namespace kestro {

class AccountSync : public QObject {
  Q_OBJECT

 public:
  // Waits after errors in a row: the first two, then from the third on.
  static constexpr qint64 kBackOffMs = 5'000;
  static constexpr qint64 kLongBackOffMs = 20'000;
  static constexpr int kLongFrom = 3;
  // The backend answered 404 (no long poll there): this long before the next try.
  static constexpr qint64 kNotFoundPauseMs = 600'000;
  // The services and profile refresh after a change, each.
  static constexpr qint64 kRefreshMs = 15'000;

  struct Deps {
    Api& api = Api::I();
    Services& services = Services::I();
    Account& account = Account::I();
    Clock& clock = Clock::I();
  };

  // What one answer of the stamp brought.
  struct Round {
    QString stamp;
    bool supportMessage = false;
    bool accountChanged = false;
    // The text handed to the message hook for the account change; empty without one.
    QString changeText;
  };

  AccountSync();
  explicit AccountSync(Deps deps);
  // The process sync, created on first use and never freed.
  static AccountSync& I();

  bool running() const { return _running; }
  int generation() const { return _generation; }
  const std::optional<QString>& stamp() const { return _stamp; }
  qint64 supportCount() const { return _support; }

  // Set by the home shell: shows a text as a short message.
  std::function<void(const QString&)> messageHook;

  // Starts the loop unless it runs.
  void start();
  // Ends the loop: not running, a new generation, the stamp forgotten, the support count 0
  // and the message hook removed.
  void stop();

  // One request for the stamp (with the one held) and what its answer means, for the loop of
  // generation `gen`; none when the generation moved while it waited. The request's failure
  // is thrown.
  QCoro::Task<std::optional<Round>> round(int gen);
  // After an account change: the services and the profile refreshed together, the user told
  // what changed; returns that text.
  QCoro::Task<QString> _changed();
  // Whether two stamps name different account states (their parts before the first "-m").
  static bool accountDiffers(const QString& before, const QString& after);

 signals:
  void runningChanged();

 private:
  QCoro::Task<> _loop(int gen);
  // Stops as a sign-out answer does: everything stop() resets but the hook.
  void _halt();
  void _setRunning(bool on);
  void _tell(const QString& text);
  std::map<qint64, QString> _snapshot() const;

  Deps _d;
  bool _running = false;
  int _generation = 0;
  std::optional<QString> _stamp;
  qint64 _support = 0;
  // Work still under way when the object goes sees it expire and touches nothing.
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

}  // namespace kestro
