/*
 * Sends each line to standard error first, then, if a path is set, to a log file opened anew for
 * every line.
 */
#include "service_log.h"

#include <QDateTime>
#include <QFile>
#include <cstdio>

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
  QFile f(logPath());
  // The size is taken before writing, so the file may pass kMaxLog by one line until the next call
  // truncates it.
  const bool fresh = f.size() > kMaxLog;
  if (f.open(fresh ? QIODevice::WriteOnly | QIODevice::Truncate : QIODevice::WriteOnly | QIODevice::Append)) f.write(line);
}

}  // namespace kestro
