// The cores' processes and the system proxy through the native layer (Windows and Linux).
#include <QHostAddress>
#include <QTcpServer>
#include <string>
#include <vector>

#include "engine/core_os.h"
#include "os/native.h"
#include "os/sys_proxy.h"

namespace kestro {

namespace {

class NativeCoreOs final : public CoreOs {
 public:
  qint64 start(const QString& program, const QStringList& args, const QString& workDir) override {
    std::vector<std::string> list;
    for (const QString& a : args) list.push_back(a.toStdString());
    try {
      return startHidden(program.toStdString(), list, workDir.toStdString());
    } catch (const NativeError& e) {
      throw CoreStartError(QString::fromStdString(e.what()));
    }
  }
  bool alive(qint64 pid) override { return kestro::alive(pid); }
  std::optional<QString> imagePath(qint64 pid) override {
    const auto path = processPath(pid);
    if (!path) return std::nullopt;
    return QString::fromStdString(*path);
  }
  void end(qint64 pid) override { kestro::kill(pid); }
  std::optional<qint64> listenerPid(quint16 port) override {
    const auto owner = tcpListener("127.0.0.1", port);
    if (!owner || owner->pid <= 0) return std::nullopt;
    return owner->pid;
  }
  bool portFree(quint16 port) override {
    // The question the core will ask: can it listen there. A listener on every address, or one
    // for IPv6 and IPv4 alike, answers as well as one on 127.0.0.1.
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, port);
  }
  QHash<quint16, qint64> listenerPids(const QList<quint16>& ports) override {
    QHash<quint16, qint64> owners;
    for (const auto& [port, owner] : tcpListeners("127.0.0.1", std::vector<std::uint16_t>(ports.begin(), ports.end())))
      if (owner.pid > 0) owners.insert(port, owner.pid);
    return owners;
  }
  void proxyOn() override { SysProxy::on(); }
  void proxyOff() override { SysProxy::off(); }
  bool proxyIsOurs() override {
    // Only looks: a key that is not there is not created.
    const auto v = regPeek(SysProxy::kSettingsKey, "ProxyServer");
    return v && std::holds_alternative<std::string>(*v) && std::get<std::string>(*v) == SysProxy::kAddress;
  }
};

}  // namespace

CoreOs* makePlatformCoreOs() { return new NativeCoreOs; }

}  // namespace kestro
