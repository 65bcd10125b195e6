#pragma once
// Small helpers shared by the tests.
#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <functional>
#include <QTemporaryDir>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#ifdef __linux__
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#endif

#include "kit/async.h"
#include "kit/clock.h"
#include "kit/log.h"
#include "kit/prefs.h"
#include "kit/secure_store.h"
#include "l10n/lang.h"

namespace kestro::test {

// The log entries written after it was made. The in-memory log keeps only the newest 300
// entries, so counting them does not tell what is new once it is full: the mark is an entry
// of its own, found again by its number.
class LogMark {
 public:
  LogMark() : _text(QStringLiteral("test mark %1").arg(++counter())) { wlog(_text); }
  // Whole entries, time stamps included.
  QStringList lines() const {
    const QStringList& all = logLines();
    for (qsizetype i = all.size() - 1; i >= 0; --i)
      if (all[i].endsWith(_text)) return all.mid(i + 1);
    return all;  // the mark scrolled out: every entry there is newer
  }
  // The same without their time stamps.
  QStringList since() const {
    QStringList out;
    for (const QString& l : lines()) out << l.mid(kStampLength);
    return out;
  }
  QStringList filter(const QString& part) const { return lines().filter(part); }
  std::string text() const { return lines().join(QLatin1Char('\n')).toStdString(); }

 private:
  static constexpr qsizetype kStampLength = 20;  // "2027-01-01 10:00:00 "
  static int& counter() {
    static int n = 0;
    return n;
  }
  QString _text;
};

// Runs a task on the event loop until it finishes and returns its result.
template <class T>
T run(QCoro::Task<T> task) {
  return runSync(std::move(task));
}

// Runs the event loop (a manual clock standing still) until the condition holds, or gives up
// after a generous real-time bound so that a fault fails instead of hanging.
inline bool pumpUntil(const std::function<bool()>& done, int boundMs = 20'000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < boundMs) {
    QEventLoop loop;
    QTimer::singleShot(2, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return done();
}

// Real time for loopback traffic that nothing observable marks.
inline void letTrafficFlow(int ms = 300) {
  pumpUntil([] { return false; }, ms);
}

// The task's result once it settled on the event loop (its failure rethrown).
template <class T>
T settle(QCoro::Task<T> task) {
  TaskProbe<T> probe(std::move(task));
  pumpUntil([&] { return probe.done(); });
  return probe.get();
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

#ifdef __linux__
// A tmpfs of `bytes` mounted over a fresh folder for one test (needs root): the full disk of a
// real machine, made on demand. Tests skip with why() when it cannot be mounted.
class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", _dir.path().toLocal8Bit().constData(), "tmpfs", 0, options.c_str()) == 0)
      _mounted = true;
    else
      _why = "cannot mount a tmpfs for the full-disk case (needs root): " + std::string(std::strerror(errno));
  }
  ~SmallDisk() {
    if (_mounted) ::umount2(_dir.path().toLocal8Bit().constData(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return _mounted; }
  const std::string& why() const { return _why; }
  QString path() const { return _dir.path(); }
  // Takes every free byte with one file; true when the disk then is full.
  bool fill() const {
    std::ofstream f((_dir.path() + QStringLiteral("/filler")).toStdString(), std::ios::binary | std::ios::app);
    const std::string block(4096, 'x');
    for (int i = 0; i < 1 << 20 && f; ++i) f.write(block.data(), std::streamsize(block.size())).flush();
    return !f;
  }

 private:
  QTemporaryDir _dir;
  bool _mounted = false;
  std::string _why;
};
#endif

}  // namespace kestro::test
