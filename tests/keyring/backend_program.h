#pragma once
// The backend's stand-in as its own program (kestro-standin-backend) for the tests that run
// kestro-cli against it: it is started on a world and stopped with the test, and gives the
// environment that points the app at it.
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include "kit/json.h"

namespace kestro::test {

// The backend's stand-in as its own program, and the environment it prints.
class BackendProgram {
 public:
  explicit BackendProgram(const Json& world) {
    QFile f(_dir.path() + QStringLiteral("/world.json"));
    f.open(QIODevice::WriteOnly);
    f.write(toJsonBytes(world, 2));
    f.close();
    _p.setProcessChannelMode(QProcess::MergedChannels);
    _p.start(QStringLiteral(KESTRO_STANDIN_BACKEND_PATH),
             {QStringLiteral("--world"), f.fileName(), QStringLiteral("--dir"), _dir.path()});
    QElapsedTimer waited;
    waited.start();
    const QString envFile = _dir.path() + QStringLiteral("/env.sh");
    while (!QFile::exists(envFile) && waited.elapsed() < 30'000 && _p.state() != QProcess::NotRunning) _p.waitForReadyRead(100);
    QFile env(envFile);
    if (!env.open(QIODevice::ReadOnly)) return;
    for (const QString& line : QString::fromUtf8(env.readAll()).split(QLatin1Char('\n'))) {
      if (!line.startsWith(QLatin1String("export "))) continue;
      const QString pair = line.mid(7);
      const qsizetype eq = pair.indexOf(QLatin1Char('='));
      QString value = pair.mid(eq + 1);
      if (value.startsWith(QLatin1Char('\'')) && value.endsWith(QLatin1Char('\''))) value = value.mid(1, value.size() - 2);
      _env[pair.left(eq)] = value;
    }
  }
  ~BackendProgram() {
    _p.terminate();
    if (!_p.waitForFinished(5000)) {
      _p.kill();
      _p.waitForFinished();
    }
  }
  bool ready() const { return !_env.isEmpty(); }
  const QMap<QString, QString>& env() const { return _env; }
  // Every line it logged so far (one per request served).
  QString log() {
    _said += QString::fromUtf8(_p.readAll());
    return _said;
  }

 private:
  QTemporaryDir _dir;
  QProcess _p;
  QMap<QString, QString> _env;
  QString _said;
};

}  // namespace kestro::test
