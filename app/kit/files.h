#pragma once
// The data directory and how files in it are written.
#include <QByteArray>
#include <QString>
#include <string>

#include "kit/errors.h"

namespace kestro {

class FileError : public KestroError {
 public:
  using KestroError::KestroError;
};

// "Kestro" inside LOCALAPPDATA when that is set. Otherwise: on Windows the temporary
// directory; on Linux $XDG_DATA_HOME/Kestro (default ~/.local/share/Kestro), since /tmp is
// emptied at reboot. Created on first use; private to the user on Linux (mode 0700).
QString dataDir();
// Creates a folder (and its parents) that only the user can open on Linux.
void makePrivateDir(const QString& dir);

// dataDir() + "/" + name, without creating anything.
QString dataPath(const QString& name);
// The data directory without creating it (for code that must never fail).
QString dataDirPath();

// Writes the whole file or nothing (os::replaceFile: every write, the size, the flushes and
// the rename checked). Files are readable by the user only. Throws FileError.
void writeFileAtomic(const QString& path, const QByteArray& bytes);

// Reads a regular file of at most maxBytes, never waiting on a FIFO or device; throws
// FileError when missing, not a regular file, unreadable or larger.
QByteArray readFileLimited(const QString& path, qint64 maxBytes);

// Creates a file of ours for appending (logs, reports), the user's only; an existing one is
// made the user's only. Throws FileError.
void createPrivateFile(const QString& path);

// Makes a file the user's own (0600) on Linux; nothing on Windows, where the
// per-user profile folder already is.
void makePrivate(const QString& path);

// A path from the operating-system layer (in the platform's own form) as the Qt side
// writes paths: "/" between folders, nothing doubled.
QString osPath(const std::string& nativePath);

}  // namespace kestro
