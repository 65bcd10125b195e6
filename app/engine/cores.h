#pragma once
// The two tunnel cores the app drives as child processes: where they lie, how each use
// starts them and when they are ready.
#include <QString>
#include <QStringList>
#include <QList>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

#include "kit/clock.h"
#include "kit/json.h"
#include "engine/core_os.h"
#include "os/platform.h"

namespace kestro::cores {

// Local ports, all on 127.0.0.1.
constexpr quint16 kMixedPort = 10870;      // sing-box mixed proxy (proxy-only mode)
constexpr quint16 kXraySocksPort = 10871;  // Xray SOCKS inbound, fed by sing-box
constexpr quint16 kXrayHttpPort = 10872;   // Xray in-app HTTP inbound
constexpr quint16 kClashTunPort = 10874;   // clash API of the connection service's core
constexpr quint16 kClashProxyPort = 10875; // clash API of the app's own sing-box
constexpr quint16 kWgPingPort = 10876;     // clash API of the WireGuard latency test
constexpr quint16 kPingBasePort = 10900;   // Xray latency test: 10900 + i

// File name of a core executable on this platform ("kestro-xray.exe" on Windows).
inline QString exeName(const QString& base) { return QString::fromStdString(os::programFileName(base.toStdString())); }

enum class Core { xray, singbox };
// The name users know the core by: "Xray", "sing-box".
QString coreName(Core core);
// Its file in the core folder: "kestro-xray", "kestro-singbox" (".exe" on Windows).
QString coreFileName(Core core);

// Programs installed under a prefix (the Linux package, `cmake --install`) lie in PREFIX/bin,
// with their libraries and the core folder in PREFIX/lib/kestro, a folder that only the
// installation makes. The prefix of a program in programDir when that is its layout; none
// for a build tree or a program unpacked in a folder of its own (Windows).
std::optional<QString> installedPrefix(const QString& programDir);
// The running program's.
std::optional<QString> installedPrefix();
// The core folder of an installation under prefix: PREFIX/lib/kestro/core.
QString prefixCoreDir(const QString& prefix);
// The connection service that the system runs for this program: PREFIX/bin/kestro-service
// when it is installed under a prefix (the package holds the service too), else the copy
// that `kestro-service --install` makes (installedServicePath()).
QString installedServiceProgram();

// The folder of the cores and how it was chosen, so that a message can name the folder that
// was looked in.
struct CoreFolder {
  QString path;
  QString chosenBy;  // "KESTRO_CORE_DIR", "installed under PREFIX", or "beside the program"
};
// KESTRO_CORE_DIR, else the installation's core folder for a program installed under a
// prefix, else "core" beside the program (in programDir).
CoreFolder coreFolder(const QString& programDir);
CoreFolder coreFolder();  // the running program's
// coreFolder().path.
QString coreDir();
QString corePath(Core core);
QString xrayPath();
QString singboxPath();

// One way of starting a core: run `program` with `arguments` in `workDir` (the core
// folder); it is ready when 127.0.0.1 accepts on `readyPort`. `ports` are all the fixed ports
// it listens on, which must be free before it starts.
struct Launch {
  QString program;
  QStringList arguments;
  QString workDir;
  quint16 readyPort = 0;
  Core core = Core::xray;
  QList<quint16> ports;
};

Launch xrayTunnel(const QString& configFile);                  // D/xray.json
Launch xrayPing(const QString& configFile, int servers);       // D/ping.json, ready on 10899 + n
Launch singboxProxy(const QString& configFile, const QString& dataDir);  // D/proxy.json
Launch singboxWgPing(const QString& configFile);               // D/wgping.json

// The oldest sing-box whose configuration format we write: typed DNS servers and the default
// domain resolver came with 1.12; 1.11 refuses the whole file.
inline constexpr int kSingboxNeeded[3] = {1, 12, 0};
// The oldest Xray that reads everything we write: certificate pins and verifyPeerCertByName
// came with 26.1.31, mKCP's finalmask with 26.6.1. Older releases skip fields they do not
// know, so a link's pin or mKCP seed would be dropped without a word.
inline constexpr int kXrayNeeded[3] = {26, 6, 1};
QString neededText(Core core);
QString singboxNeededText();
// The version in what `sing-box version` prints ("sing-box version 1.13.2"); none when the
// output says none (an unstamped build prints "unknown").
std::optional<QList<int>> singboxVersion(const QByteArray& output);
// The version in what `xray version` prints ("Xray 26.7.28 (Xray, Penetrates Everything.) …").
std::optional<QList<int>> xrayVersion(const QByteArray& output);
std::optional<QList<int>> coreVersion(Core core, const QByteArray& output);
QString versionText(const QList<int>& version);
bool olderThanNeeded(Core core, const QList<int>& version);

// What `PROGRAM version` said.
struct VersionAnswer {
  bool ran = false;                    // it ran and ended in time
  std::optional<QList<int>> version;   // none when its output names none
  QString said;                        // the first line it printed
};
QCoro::Task<VersionAnswer> askVersion(CoreOs& os, Core core, QString program, Clock& clock = Clock::I());
// The version text of the core at `program` when it is older than needed; none when it is new
// enough or cannot tell. Asked once per file (path, size and time).
QCoro::Task<std::optional<QString>> tooOld(CoreOs& os, Core core, QString program, Clock& clock = Clock::I());
QCoro::Task<std::optional<QString>> singboxTooOld(CoreOs& os, QString program, Clock& clock = Clock::I());

// One connection attempt to 127.0.0.1:port, bounded by timeoutMs.
QCoro::Task<bool> accepts(quint16 port, qint64 timeoutMs, Clock& clock = Clock::I());

// Waits until 127.0.0.1 accepts on `port`: attempts of 150 ms, 1 ms apart for the first 16 and
// then further apart, up to 30 ms, until 2.4 s of pauses have passed. Gives up at once when `running`
// says the core's process has gone.
QCoro::Task<bool> waitForPort(quint16 port, std::function<bool()> running = {}, Clock& clock = Clock::I());

}  // namespace kestro::cores
