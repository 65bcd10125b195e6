/*
 * Keeps the app's log, the newest entries in memory and a longer stretch in app.log with one older
 * file behind it, and prepares entries for a report. Masking has two stages: wlog replaces the
 * secrets registered through hideInLog before it stores an entry, and scrubLog masks by pattern
 * when reportText builds its output. readLogEntries finds the entries again by the time stamp that
 * wlog puts in front, so the stamp's format and entryStart must change together.
 */
#include "kit/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>
#include <algorithm>

#include "kit/clock.h"
#include "kit/files.h"
#include "os/platform.h"

namespace kestro {

namespace {
constexpr int kTail = 300;
// In bytes. The size is checked before an append, so app.log can pass this limit by one entry, and
// the next call moves it aside.
constexpr qint64 kRollover = 1'048'576;
constexpr int kMinHidden = 4;

QStringList& lines() {
  static QStringList* l = new QStringList;  // lives as long as the process
  return *l;
}

// Secrets of this run (the sign-in token, a password or code being sent) that no entry may hold.
QStringList& hidden() {
  static QStringList* h = new QStringList;  // lives as long as the process
  return *h;
}

// Relies on the longest-first order that hideInLog keeps: with "abcd" ahead of "abcd1234", the
// longer secret would leave its "1234" in the text.
QString withoutSecrets(QString text) {
  for (const QString& secret : hidden()) text.replace(secret, QStringLiteral("<hidden>"));
  return text;
}

// A continuation line that itself begins with such a stamp is taken for a new entry.
const QRegularExpression& entryStart() {
  static const QRegularExpression re(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d "));
  return re;
}
}  // namespace

void wlog(const QString& text) {
  const QString stamp = Clock::I().now().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")).left(19);
  const QString entry = stamp + QLatin1Char(' ') + withoutSecrets(text);
  QStringList& l = lines();
  l.append(entry);
  // With 301 entries the oldest one goes.
  if (l.size() > kTail) l.erase(l.begin(), l.begin() + (l.size() - kTail));

  try {
    const QString dir = dataDirPath();
    const QString path = dir + QStringLiteral("/app.log");
    QFileInfo info(path);
    if (info.exists() && info.size() > kRollover) {
      const QString old = dir + QStringLiteral("/app.old.log");
      // QFile::rename does not replace an existing file, so the older log has to go first; its
      // entries are lost at this point.
      QFile::remove(old);
      QFile::rename(path, old);
    }
    dataDir();
    createPrivateFile(path);  // before the first line: never readable by others, not even briefly
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append)) return;
    const QByteArray bytes = (entry + QLatin1Char('\n')).toUtf8();
    f.write(bytes);
    f.flush();
  } catch (...) {
    // The entry then lives only in memory.
  }
}

// This is the live list: the next wlog appends to it and may drop entries from its front, so copy
// what must last.
const QStringList& logLines() { return lines(); }

// Acts on later entries only, so register a secret before logging text that may hold it. It stays
// registered until the process ends.
void hideInLog(const QString& secret) {
  // Shorter texts would hide ordinary words along with them; such secrets are never logged.
  if (secret.size() < kMinHidden || hidden().contains(secret)) return;
  hidden() << secret;
  // Longest first, so that a secret inside another never leaves part of the longer one.
  std::sort(hidden().begin(), hidden().end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
}

QString scrubLinks(const QString& text) {
  static const QRegularExpression link(QStringLiteral("kestro://[^\\s\"'<>]*"), QRegularExpression::CaseInsensitiveOption);
  QString out;
  qsizetype last = 0;
  auto it = link.globalMatch(text);
  while (it.hasNext()) {
    const auto m = it.next();
    QString l = m.captured();
    const qsizetype q = l.indexOf(QLatin1Char('?'));
    const qsizetype f = l.indexOf(QLatin1Char('#'));
    const qsizetype cut = q >= 0 ? q : f;
    if (cut >= 0) {
      const qsizetype fragment = l.indexOf(QLatin1Char('#'), cut);
      QStringList params;
      if (l[cut] == QLatin1Char('?')) {
        const QString query = l.mid(cut + 1, fragment < 0 ? -1 : fragment - cut - 1);
        for (const QString& p : query.split(QLatin1Char('&'))) {
          const qsizetype eq = p.indexOf(QLatin1Char('='));
          // A part without "=" could be a bare value, so it is hidden whole.
          params << (eq >= 0 ? p.left(eq + 1) + QStringLiteral("<hidden>") : QStringLiteral("<hidden>"));
        }
      }
      QString clean = l.left(cut);
      if (l[cut] == QLatin1Char('?')) clean += QLatin1Char('?') + params.join(QLatin1Char('&'));
      if (fragment >= 0) clean += QStringLiteral("#<hidden>");
      l = clean;
    }
    // Match offsets refer to the untouched text, so the result is built separately and last marks
    // how far the text has been copied.
    out += text.mid(last, m.capturedStart() - last) + l;
    last = m.capturedEnd();
  }
  return out + text.mid(last);
}

QString scrubLog(const QString& entry) {
  static const QRegularExpression key(QStringLiteral("[A-Za-z0-9+/]{42,43}="));
  static const QRegularExpression uuid(QStringLiteral(
      "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}"));
  // An entry of 450 characters becomes 401 with the ellipsis; one of exactly 400 stays whole.
  QString s = entry.size() > 400 ? entry.left(400) + QChar(0x2026) : entry;
  s.replace(key, QStringLiteral("<key>"));
  s.replace(uuid, QStringLiteral("<uuid>"));
  // Sign-in secrets as a request or an answer spells them.
  static const QRegularExpression field(QStringLiteral(
      "(\"(?:token|app_token|password|code|totp)\"\\s*:\\s*\")[^\"]*\""), QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression header(QStringLiteral("(X-Kestro-App\\s*[:=]\\s*)[^\\s,;\"]+"),
                                         QRegularExpression::CaseInsensitiveOption);
  // Group 1 holds the name, the colon and the opening quote, so "code": "123" becomes "code":
  // "<hidden>" and the closing quote is written again.
  s.replace(field, QStringLiteral("\\1<hidden>\""));
  s.replace(header, QStringLiteral("\\1<hidden>"));
  return scrubLinks(s);
}

QString reportText(const ReportInfo& info) {
  QStringList out;
  out << QStringLiteral("Kestro ") + info.version + QLatin1Char(' ') + info.platform + QLatin1Char(' ') + info.osVersion;
  out << QStringLiteral("state ") + info.state + QStringLiteral(" · server ") + info.server;
  out << QStringLiteral("--- app");
  // Scrubbing works on a copy, so the log itself keeps the entry as it was written.
  for (const QString& e : info.entries) out << scrubLog(e);
  return out.join(QLatin1Char('\n'));
}

QString reportPlatform() { return QString::fromStdString(os::platformName()); }

QString reportOsVersion() { return QSysInfo::prettyProductName(); }

QStringList readLogEntries(const QString& path) {
  QFile f(path);
  QStringList entries;
  if (!f.open(QIODevice::ReadOnly)) return entries;
  const QString text = QString::fromUtf8(f.readAll());
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    // A first line without a stamp has no entry to continue, so it starts one.
    if (entryStart().match(line).hasMatch() || entries.isEmpty())
      entries << line;
    else
      entries.last() += QLatin1Char('\n') + line;
  }
  // The file ends with a line break, which leaves one empty continuation behind.
  if (!entries.isEmpty() && entries.last().endsWith(QLatin1Char('\n'))) entries.last().chop(1);
  // An empty file splits into one empty line, which the loop stored as an entry.
  if (!entries.isEmpty() && entries.last().isEmpty()) entries.removeLast();
  return entries;
}

QStringList logTail(const QString& dir, int max) {
  // The older file is read first, so the list runs from oldest to newest. A file that cannot be
  // opened adds nothing.
  QStringList all = readLogEntries(dir + QStringLiteral("/app.old.log"));
  all += readLogEntries(dir + QStringLiteral("/app.log"));
  // Keeps the newest: of 700 entries with a max of 300, those from index 400 on.
  if (all.size() > max) all = all.mid(all.size() - max);
  return all;
}

}  // namespace kestro
