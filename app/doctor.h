#pragma once
// What keeps Kestro from connecting on this machine, looked at without changing anything: the
// cores, the secure store, the data folder, the connection service, the fixed ports, the
// system proxy and the last connection attempts. kestro-cli doctor prints it.
#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>

#include "kit/clock.h"
#include "engine/core_checks.h"
#include "engine/core_os.h"
#include "engine/service_client.h"

namespace kestro {

class Doctor {
 public:
  struct Check {
    QString id;     // stable name for scripts: "xray", "secret-service", "port-10871", …
    QString title;  // the line's label
    checks::Finding finding;
  };

  struct Deps {
    CoreOs& os = CoreOs::I();
    ServiceClient& service = ServiceClient::I();
    Clock& clock = Clock::I();
  };

  Doctor();
  explicit Doctor(Deps deps);

  // Every check, in the order they are shown. proxyOnly: the mode a connect would use.
  QCoro::Task<QList<Check>> run(bool proxyOnly);
  // Whether one of them keeps a connect from succeeding.
  static bool blocks(const QList<Check>& checks);

  // The fixed ports of 127.0.0.1 that Kestro's programs listen on.
  static QList<quint16> fixedPorts();
  // The command that installs (or repairs) the connection service on this machine.
  static QString serviceInstallCommand();

 private:
  Check _dataFolder();
  Check _coreFolder();
  QCoro::Task<Check> _core(cores::Core core, bool needed);
  Check _secureStore();
  QCoro::Task<Check> _service(bool needed);
  QCoro::Task<QList<Check>> _ports(bool serviceCoreRunning);
  QCoro::Task<Check> _systemProxy();
  Check _lastAttempts();
  // Whether a listener is one of ours: our cores, the service's core, the app.
  bool _ours(const checks::PortHolder& holder, quint16 port, bool serviceCoreRunning) const;

  Deps _d;
};

}  // namespace kestro
