// kestro-standin-backend as a program: it starts, prints the environment that points kestro-cli
// at it, and kestro-cli reaches it with exactly that environment. The CLI looks for the
// tunnel's proxy on the product's fixed port 10872, so that suite holds the lock of the fixed
// ports.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "test_support.h"

namespace kestro {
namespace {

const QString kSample = QStringLiteral(KESTRO_SOURCE_DIR "/tests/stand-ins/backend/sample-world.json");

// The program, stopped (SIGTERM, then kill) when the test ends.
class Backend {
 public:
  ~Backend() {
    if (_p.state() == QProcess::NotRunning) return;
    _p.terminate();
    if (!_p.waitForFinished(5000)) {
      _p.kill();
      _p.waitForFinished(2000);
    }
  }
  // Starts it and waits for its ready line; false when it ended or said nothing in 20 s.
  bool start(const QStringList& args) {
    _p.start(QStringLiteral(KESTRO_STANDIN_BACKEND_PATH), args);
    return waitFor(QStringLiteral("# kestro-standin-backend ready"));
  }
  bool waitFor(const QString& text) {
    QElapsedTimer t;
    t.start();
    while (!_out.contains(text) && t.elapsed() < 20'000 && _p.state() != QProcess::NotRunning) {
      _p.waitForReadyRead(100);
      _out += QString::fromUtf8(_p.readAllStandardOutput());
    }
    _out += QString::fromUtf8(_p.readAllStandardOutput());
    return _out.contains(text);
  }
  // Ends it as Ctrl-C would; its exit code.
  int stop() {
    _p.terminate();
    _p.waitForFinished(5000);
    return _p.exitStatus() == QProcess::NormalExit ? _p.exitCode() : -1;
  }
  const QString& out() const { return _out; }
  // NAME → VALUE of its export lines.
  QList<QPair<QString, QString>> exports() const {
    QList<QPair<QString, QString>> env;
    static const QRegularExpression line(QStringLiteral("^export ([A-Z0-9_]+)='([^']*)'$"), QRegularExpression::MultilineOption);
    for (auto it = line.globalMatch(_out); it.hasNext();) {
      const auto m = it.next();
      env << qMakePair(m.captured(1), m.captured(2));
    }
    return env;
  }

 private:
  QProcess _p;
  QString _out;
};

struct Result {
  int code = -1;
  QString out, err;
};

Result cli(const QStringList& args, const QList<QPair<QString, QString>>& exports, const QString& home) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const auto& [name, value] : exports) env.insert(name, value);
  env.insert(QStringLiteral("LOCALAPPDATA"), home);
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(KESTRO_CLI_PATH), args);
  p.waitForFinished(60'000);
  return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

TEST(StandInBackendFixedPorts, PrintsAnEnvironmentThatPointsTheCliAtIt) {
  QTemporaryDir dir, home;
  const QString keys = dir.path() + QStringLiteral("/keys");
  Backend backend;
  ASSERT_TRUE(backend.start({QStringLiteral("--world"), kSample, QStringLiteral("--dir"), keys})) << backend.out().toStdString();
  const QList<QPair<QString, QString>> env = backend.exports();
  QStringList names;
  for (const auto& [name, value] : env) names << name;
  for (const char* want : {"KESTRO_MAIN_DOMAIN", "KESTRO_FALLBACK1_DOMAIN", "KESTRO_FALLBACK2_DOMAIN", "KESTRO_MAIN_DOMAIN_IPS",
                           "KESTRO_FALLBACK1_DOMAIN_IPS", "KESTRO_FALLBACK2_DOMAIN_IPS", "KESTRO_CDN_EDGES", "KESTRO_BACKEND_PORT",
                           "KESTRO_CA_FILE", "KESTRO_MIRROR_KEY", "KESTRO_DOH_URLS"})
    EXPECT_TRUE(names.contains(QLatin1String(want))) << want;
  QFile envFile(keys + QStringLiteral("/env.sh"));
  ASSERT_TRUE(envFile.open(QIODevice::ReadOnly));
  const QString written = QString::fromUtf8(envFile.readAll());
  for (const auto& [name, value] : env) EXPECT_TRUE(written.contains(QStringLiteral("export %1='%2'\n").arg(name, value))) << name.toStdString();
  EXPECT_EQ(QFile::permissions(keys + QStringLiteral("/ca-key.pem")) & 0x0077, 0);  // no one else's

  // Signed out, the account is 401; the public records answer 200. Each request is a line.
  const Result me = cli({QStringLiteral("net"), QStringLiteral("get"), QStringLiteral("/api/app/me")}, env, home.path());
  ASSERT_EQ(me.code, 0) << me.err.toStdString() << me.out.toStdString();
  EXPECT_TRUE(me.out.contains(QStringLiteral("answer 401 from kestro"))) << me.out.toStdString();
  const Result latest = cli({QStringLiteral("net"), QStringLiteral("get"), QStringLiteral("/api/app/windows/latest")}, env, home.path());
  ASSERT_EQ(latest.code, 0) << latest.err.toStdString();
  EXPECT_TRUE(latest.out.contains(QStringLiteral("answer 200 from kestro"))) << latest.out.toStdString();
  EXPECT_TRUE(backend.waitFor(QStringLiteral("GET /api/app/windows/latest → 200"))) << backend.out().toStdString();
  EXPECT_TRUE(backend.out().contains(QStringLiteral("GET /api/app/me → 401"))) << backend.out().toStdString();
  EXPECT_EQ(backend.stop(), 0);

  // A second run in the same folder keeps the CA and the mirror key, so a shell set up with the
  // first run's lines still fits.
  Backend again;
  ASSERT_TRUE(again.start({QStringLiteral("--world"), kSample, QStringLiteral("--dir"), keys})) << again.out().toStdString();
  for (const char* kept : {"KESTRO_MIRROR_KEY", "KESTRO_CA_FILE"}) {
    QString before, after;
    for (const auto& [name, value] : env)
      if (name == QLatin1String(kept)) before = value;
    for (const auto& [name, value] : again.exports())
      if (name == QLatin1String(kept)) after = value;
    EXPECT_EQ(before, after) << kept;
  }
  const Result trusted = cli({QStringLiteral("net"), QStringLiteral("get"), QStringLiteral("/api/app/banner")}, again.exports(), home.path());
  EXPECT_EQ(trusted.code, 0) << trusted.err.toStdString();
  EXPECT_TRUE(trusted.out.contains(QStringLiteral("answer 200 from kestro"))) << trusted.out.toStdString();
}

TEST(StandInBackendProgram, RefusesAWorldItCannotUse) {
  QTemporaryDir dir;
  const QString bad = dir.path() + QStringLiteral("/bad.json");
  QFile f(bad);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(R"({"accounts": [{"email": "a@b.c", "services": [{"name": "no id"}]}]})");
  f.close();
  const struct {
    QStringList args;
    const char* says;
  } cases[] = {
      {{QStringLiteral("--world"), bad, QStringLiteral("--dir"), dir.path()}, "no integer \"id\""},
      {{QStringLiteral("--world"), dir.path() + QStringLiteral("/missing.json"), QStringLiteral("--dir"), dir.path()}, "cannot read"},
      {{QStringLiteral("--world"), kSample}, "--world and --dir are needed"},
      {{QStringLiteral("--world"), kSample, QStringLiteral("--dir"), dir.path(), QStringLiteral("--port"), QStringLiteral("0")}, "--port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
    QProcess p;
    p.start(QStringLiteral(KESTRO_STANDIN_BACKEND_PATH), c.args);
    ASSERT_TRUE(p.waitForFinished(20'000));
    EXPECT_EQ(p.exitCode(), 2);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_TRUE(err.contains(QString::fromUtf8(c.says))) << err.toStdString();
    EXPECT_TRUE(p.readAllStandardOutput().isEmpty());
  }
}

}  // namespace
}  // namespace kestro
