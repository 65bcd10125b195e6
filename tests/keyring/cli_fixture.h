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
