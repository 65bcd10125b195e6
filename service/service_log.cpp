#include "service_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <cstdio>

#include "os/file_io.h"

namespace kestro {

namespace {
constexpr qint64 kMaxLog = 1024 * 1024;
QString& logPath() {
  static QString path;
  return path;
}
}  // namespace

void setServiceLogFile(const QString& path) { logPath() = path; }

void slog(const QString& text) {
  const QByteArray line =
      (QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss ")) + text + QLatin1Char('\n')).toUtf8();
  std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
  std::fflush(stderr);
  if (logPath().isEmpty()) return;
  // It names users and what they asked for: the owner's only (root's) before the first line,
  // also when an earlier version left it readable, and never through a link put in its place.
  try {
    os::createPrivateFile(QDir::toNativeSeparators(logPath()).toStdString());
  } catch (const os::FileIoError& e) {
    std::fprintf(stderr, "service log: %s\n", e.what());
    return;
  }
  QFile f(logPath());
  const bool fresh = f.size() > kMaxLog;
  if (f.open(fresh ? QIODevice::WriteOnly | QIODevice::Truncate : QIODevice::WriteOnly | QIODevice::Append)) f.write(line);
}

}  // namespace kestro
