/*
 * Finds a connection's program in two passes over /proc. The first looks up the client's own row
 * in the TCP table and takes its socket inode. The second searches the open descriptors of the
 * running processes for a link to that inode and returns the holder's executable path. No state is
 * kept between calls, and a failed step gives an empty result.
 */
#include "process.h"

#include <dirent.h>
#include <unistd.h>

#include <QFile>
#include <QtEndian>

namespace standin {

namespace {

// A link's target as written (readlink(2): "socket:[123]" for a socket).
QByteArray linkOf(const QByteArray& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.constData(), buf, sizeof buf);
  // readlink adds no terminating zero, so the length must come from its result.
  return n > 0 ? QByteArray(buf, int(n)) : QByteArray();
}

// "0100007F:1F90" as /proc/net/tcp writes 127.0.0.1:8080.
bool endpoint(const QByteArray& text, quint32* address, quint16* port) {
  const QList<QByteArray> parts = text.split(':');
  // Eight hex digits are one IPv4 address; other lengths are refused.
  if (parts.size() != 2 || parts[0].size() != 8) return false;
  bool ok1 = false, ok2 = false;
  *address = qbswap(parts[0].toUInt(&ok1, 16));  // the kernel prints the address in host order
  *port = quint16(parts[1].toUInt(&ok2, 16));
  return ok1 && ok2;
}

// Both ends of a loopback connection have a row here, mirrored; requiring client as local and
// server as remote picks the client's.
QByteArray socketInode(quint32 client, quint16 clientPort, quint32 server, quint16 serverPort) {
  QFile table(QStringLiteral("/proc/net/tcp"));
  if (!table.open(QIODevice::ReadOnly)) return {};
  const QList<QByteArray> lines = table.readAll().split('\n');
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QList<QByteArray> f = lines[i].simplified().split(' ');
    if (f.size() < 10) continue;
    quint32 la = 0, ra = 0;
    quint16 lp = 0, rp = 0;
    if (!endpoint(f[1], &la, &lp) || !endpoint(f[2], &ra, &rp)) continue;
    if (la == client && lp == clientPort && ra == server && rp == serverPort) return f[9];
  }
  return {};
}

}  // namespace

QString processOf(const QHostAddress& client, quint16 clientPort, const QHostAddress& server, quint16 serverPort) {
  bool v4a = false, v4b = false;
  const quint32 c = client.toIPv4Address(&v4a), s = server.toIPv4Address(&v4b);
  if (!v4a || !v4b) return {};
  const QByteArray inode = socketInode(c, clientPort, s, serverPort);
  // Inode 0 marks a socket that no process holds any more.
  if (inode.isEmpty() || inode == "0") return {};
  const QByteArray wanted = "socket:[" + inode + ']';
  DIR* proc = opendir("/proc");
  if (!proc) return {};
  QString found;
  while (const dirent* e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9' || !found.isEmpty()) continue;
    const QByteArray base = QByteArray("/proc/") + e->d_name;
    DIR* fds = opendir((base + "/fd").constData());
    // Descriptors of a process that has ended or belongs to another user cannot be opened; it is
    // passed over.
    if (!fds) continue;
    while (const dirent* f = readdir(fds))
      if (f->d_name[0] != '.' && linkOf(base + "/fd/" + f->d_name) == wanted) {
        found = QString::fromLocal8Bit(linkOf(base + "/exe"));
        break;
      }
    closedir(fds);
  }
  closedir(proc);
  return found;
}

}  // namespace standin
