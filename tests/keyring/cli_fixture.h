#pragma once
// kestro-cli run as a user runs it, for the tests of its commands end to end: a private data
// folder, the stand-in cores, the test target as the connectivity check, and the keyring of the
// session the test binary runs in (with-keyring.sh).
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include "kit/json.h"
#include "support/harness.h"

namespace kestro::test {

// The backend's stand-in as its own program, and the environment it prints.
#ifdef KESTRO_STANDIN_BACKEND_PATH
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
#endif

struct CliResult {
  int code;
  QString out, err;
};

class CliFixture : public ::testing::Test {
 protected:
  // The environment of every run; a fixture adds its own with extraEnv.
  QProcessEnvironment env() const {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("LOCALAPPDATA"), _home.path());
    e.insert(QStringLiteral("KESTRO_CORE_DIR"), standInCoreDir());
    e.insert(QStringLiteral("KESTRO_CHECK_HOST"), QStringLiteral("localhost:%1").arg(_target.httpsPort()));
    e.insert(QStringLiteral("KESTRO_CHECK_HTTP_URL"), _target.url(QStringLiteral("/generate_204")));
    e.insert(QStringLiteral("KESTRO_TRACE_URL"), _target.url(QStringLiteral("/cdn-cgi/trace")));
    e.insert(QStringLiteral("KESTRO_TELEGRAM_API_HOST"), QStringLiteral("localhost:%1").arg(_target.httpsPort()));
    e.insert(QStringLiteral("KESTRO_CA_FILE"), testCa().caFile);
    e.insert(QStringLiteral("SSL_CERT_FILE"), testCa().caFile);
    extraEnv(e);
    return e;
  }
  virtual void extraEnv(QProcessEnvironment&) const {}

  // One run to its end (at most 90 s), with `input` on its standard input.
  CliResult cli(const QStringList& args, const QByteArray& input = {}) {
    QProcess p;
    p.setProcessEnvironment(env());
    p.start(QStringLiteral(KESTRO_CLI_PATH), args);
    p.waitForStarted();
    if (!input.isEmpty()) p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(90'000)) {
      p.kill();
      p.waitForFinished();
    }
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
  }

  // A run that must succeed and print JSON.
  Json cliJson(const QStringList& args) {
    const CliResult r = cli(args);
    EXPECT_EQ(r.code, 0) << args.join(QLatin1Char(' ')).toStdString() << ": " << r.err.toStdString();
    return parseJson(r.out);
  }

  QTemporaryDir _home;
  Target _target;
};

}  // namespace kestro::test
