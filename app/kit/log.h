#pragma once
// The application log: app.log in the data directory (with one previous generation,
// app.old.log) and an in-memory tail of the newest 300 entries for the support report.
#include <QString>
#include <QStringList>

namespace kestro {

// Appends one time-stamped entry. Synchronous, never fails towards the caller.
void wlog(const QString& text);

// The newest entries of this process, oldest first (at most 300).
const QStringList& logLines();

// A secret of this run (the sign-in token, a password or code being sent): every later entry
// holds "<hidden>" in its place. Texts under four characters are not taken.
void hideInLog(const QString& secret);

// One entry made fit to leave the machine: cut to 400 characters, WireGuard keys, UUIDs and
// sign-in fields ("token", "password", "code", "totp", the X-Kestro-App header) replaced, and
// the query values of kestro:// links hidden.
QString scrubLog(const QString& entry);

// The text with the query values and fragments of kestro:// links replaced by "<hidden>":
// sign-in codes travel in them (kestro://auth?code=…, kestro://login?c=…).
QString scrubLinks(const QString& text);

struct ReportInfo {
  QString version;   // the app's version name; empty while unknown
  QString platform;  // "windows" or "linux"
  QString osVersion;
  QString state;     // DISCONNECTED, CONNECTING or CONNECTED
  QString server;    // "-", "wireguard host:port" or the link's scheme
  QStringList entries;
};

// The support report: the header lines, "--- app", then every entry scrubbed.
QString reportText(const ReportInfo& info);

// The platform word and version text of the report's first line.
QString reportPlatform();
QString reportOsVersion();

// Entries of a log file, oldest first (an entry begins with a time stamp and may span
// several lines). Used to build a report outside the app process.
QStringList readLogEntries(const QString& path);
// The newest `max` entries across app.old.log and app.log of a data directory.
QStringList logTail(const QString& dir, int max = 300);

}  // namespace kestro
