// Linux processes for the cores through Qt and /proc. The system proxy has no Linux
// equivalent wired up yet: its state is kept in memory so the runner's bookkeeping holds.
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <csignal>
#include <sys/types.h>

#include "win/core_os.h"
#include "win/log.h"

namespace kestro {

namespace {

class LinuxCoreOs final : public CoreOs {
 public:
  qint64 start(const QString& program, const QStringList& args, const QString& workDir) override {
    QProcess p;
    p.setProgram(program);
    p.setArguments(args);
    p.setWorkingDirectory(workDir);
    p.setStandardInputFile(QProcess::nullDevice());
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    if (!p.startDetached(&pid) || pid <= 0) throw CoreStartError(QStringLiteral("could not start ") + program);
    return pid;
  }

  bool alive(qint64 pid) override {
    if (pid <= 0) return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    // "pid (comm) S ...": the state follows the last ')'. A zombie has ended.
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0 || close + 2 >= line.size()) return false;
    const char state = line[close + 2];
    return state != 'Z' && state != 'X';
  }

  std::optional<QString> imagePath(qint64 pid) override {
    if (!alive(pid)) return std::nullopt;
    return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
  }

  void end(qint64 pid) override {
    if (pid > 0) ::kill(pid_t(pid), SIGKILL);
  }

  void proxyOn() override { _proxy = true; }
  void proxyOff() override { _proxy = false; }
  bool proxyIsOurs() override { return _proxy; }

 private:
  bool _proxy = false;
};

}  // namespace

CoreOs* makePlatformCoreOs() { return new LinuxCoreOs; }

}  // namespace kestro
