#pragma once
// Small helpers shared by the tests.
#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <optional>
#include <qcoro/qcorotask.h>

#include "kit/async.h"
#include "kit/clock.h"
#include "kit/prefs.h"
#include "kit/secure_store.h"
#include "l10n/lang.h"

namespace kestro::test {

// Runs a task on the event loop until it finishes and returns its result.
template <class T>
T run(QCoro::Task<T> task) {
  return runSync(std::move(task));
}

// Sets an environment variable for the scope, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const QByteArray& value) : _name(name), _old(qgetenv(name)), _had(qEnvironmentVariableIsSet(name)) {
    qputenv(name, value);
  }
  ~ScopedEnv() {
    if (_had)
      qputenv(_name, _old);
    else
      qunsetenv(_name);
  }

 private:
  const char* _name;
  QByteArray _old;
  bool _had;
};

// A fresh data directory (LOCALAPPDATA/Kestro) with stores of its own for one test. The
// objects under test take them through their Deps.
class FreshData {
 public:
  FreshData() : _env("LOCALAPPDATA", _dir.path().toLocal8Bit()) {
    _prefs.emplace(_dir.path() + QStringLiteral("/Kestro/prefs.json"));
  }
  QString dataDir() const { return _dir.path() + QStringLiteral("/Kestro"); }
  Prefs& prefs() { return *_prefs; }
  MemorySecureStore secure;

 private:
  QTemporaryDir _dir;
  ScopedEnv _env;
  std::optional<Prefs> _prefs;
};

// The interface language of the process, switched for one test and back after it.
class ScopedLanguage {
 public:
  explicit ScopedLanguage(const QString& code) : _old(Lang::I().code()) { Lang::I().use(code); }
  ~ScopedLanguage() { Lang::I().use(_old); }

 private:
  QString _old;
};

}  // namespace kestro::test
