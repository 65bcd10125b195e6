#pragma once
// sing-box stand-in: the program behind a connection, found the way sing-box finds it on Linux
// (the socket's inode in /proc/net/tcp, then the process holding it), for process rules.
#include <QHostAddress>
#include <QString>

namespace standin {

// The full path of the executable of the process whose TCP socket is clientAddr:clientPort
// connected to serverAddr:serverPort on this machine; "" when it cannot be found (IPv4 only;
// another user's process needs root, as it does for sing-box).
QString processOf(const QHostAddress& client, quint16 clientPort, const QHostAddress& server, quint16 serverPort);

}  // namespace standin
