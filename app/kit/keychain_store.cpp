// The platform's secure store: the Secret Service (through QtKeychain's libsecret support),
// or the protected files where the system has them.
#include <qt6keychain/keychain.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

#include "kit/async.h"
#include "kit/file_secure_store.h"
#include "kit/secure_store.h"

namespace kestro {

namespace {
const QString kService = QStringLiteral("Kestro");

QString unavailableText(const QString& detail) {
  return QStringLiteral(
             "No Secret Service is available, so Kestro cannot keep secrets safely (%1). "
             "Start a keyring in your session, for example gnome-keyring-daemon "
             "(\"gnome-keyring-daemon --start --components=secrets\") or KWallet, and try again.")
      .arg(detail);
}

const QString kSecrets = QStringLiteral("org.freedesktop.secrets");
const QStringList kKeepers = {kSecrets, QStringLiteral("org.kde.kwalletd6"), QStringLiteral("org.kde.kwalletd5")};

// Throws the text that says how to start a keeper when the bus has none.
void ensureService() {
  static bool found = false;
  if (found) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) throw SecureStoreUnavailable(unavailableText(QStringLiteral("no D-Bus session bus")));
  QDBusConnectionInterface* iface = bus.interface();
  const QStringList& keepers = kKeepers;
  for (const QString& name : keepers) {
    if (iface->isServiceRegistered(name).value()) {
      found = true;
      return;
    }
  }
  const QDBusReply<QStringList> activatable = iface->call(QStringLiteral("ListActivatableNames"));
  if (activatable.isValid()) {
    for (const QString& name : keepers) {
      if (activatable.value().contains(name)) {
        found = true;
        return;
      }
    }
  }
  throw SecureStoreUnavailable(unavailableText(QStringLiteral("no Secret Service on the session bus")));
}

// A job still running after this long makes us look for a keeper: QtKeychain's KWallet path
// waits forever when the bus has none.
constexpr qint64 kKeeperLookMs = 1'000;

struct JobResult {
  QKeychain::Error error = QKeychain::NoError;
  QString errorString;
  QString text;
};

QCoro::Task<JobResult> awaitResult(Deferred<JobResult> d) { co_return co_await d; }

// Runs a job that deletes itself when done, so a job abandoned by the time-out below can
// still finish safely later. The bus is searched for a keeper only when a job fails or is
// slow: looking first would cost every start a second bus connection and a round trip, and
// libsecret fails at once by itself when there is none.
QCoro::Task<JobResult> runJob(QKeychain::Job* job) {
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  // Connected before start(): a job that fails at once reports before start() returns.
  Deferred<JobResult> done;
  QObject::connect(job, &QKeychain::Job::finished, job, [done, job]() mutable {
    JobResult r{job->error(), job->errorString(), {}};
    if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job)) r.text = read->textData();
    done.resolve(std::move(r));
  });
  job->start();
  const Clock::TimerId look = Clock::I().schedule(kKeeperLookMs, [done]() mutable {
    if (done.settled()) return;
    try {
      ensureService();
    } catch (...) {
      done.reject(std::current_exception());
    }
  });
  std::exception_ptr failure;
  JobResult r;
  try {
    // A locked keyring may ask the user to unlock it; give that time, but never hang.
    r = co_await withTimeout(awaitResult(done), 120'000, QStringLiteral("secure store"));
  } catch (...) {
    failure = std::current_exception();
  }
  Clock::I().cancel(look);
  if (failure) std::rethrow_exception(failure);
  if (r.error != QKeychain::NoError && r.error != QKeychain::EntryNotFound) ensureService();
  co_return r;
}

[[noreturn]] void fail(const JobResult& r) {
  switch (r.error) {
    case QKeychain::NoBackendAvailable:
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
      throw SecureStoreUnavailable(unavailableText(r.errorString));
    default:
      throw SecureStoreError(QStringLiteral("secure store: ") + r.errorString);
  }
}

class KeychainSecureStore final : public SecureStore {
 public:
  QCoro::Task<std::optional<QString>> read(const QString& key) override {
    auto* job = new QKeychain::ReadPasswordJob(kService);
    job->setKey(key);
    const JobResult r = co_await runJob(job);
    if (r.error == QKeychain::EntryNotFound) co_return std::nullopt;
    if (r.error != QKeychain::NoError) fail(r);
    co_return r.text;
  }

  QCoro::Task<> write(const QString& key, const QString& value) override {
    auto* job = new QKeychain::WritePasswordJob(kService);
    job->setKey(key);
    job->setTextData(value);
    const JobResult r = co_await runJob(job);
    if (r.error != QKeychain::NoError) fail(r);
  }

  QCoro::Task<> remove(const QString& key) override {
    auto* job = new QKeychain::DeletePasswordJob(kService);
    job->setKey(key);
    const JobResult r = co_await runJob(job);
    if (r.error != QKeychain::NoError && r.error != QKeychain::EntryNotFound) fail(r);
  }
};
}  // namespace

SecureStoreState secureStoreState() {
  SecureStoreState state;
  if (FileSecureStore::available()) {
    state.reachable = true;
    state.locked = false;
    state.keeper = QStringLiteral("protected files");
    return state;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    state.detail = QStringLiteral("no D-Bus session bus");
    return state;
  }
  QDBusConnectionInterface* iface = bus.interface();
  for (const QString& name : kKeepers) {
    if (!iface->isServiceRegistered(name).value()) continue;
    state.reachable = true;
    state.keeper = name;
    if (name != kSecrets) return state;  // KWallet's own interface: it asks when it must
    // The default collection's lock, read without unlocking it.
    QDBusInterface service(kSecrets, QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("org.freedesktop.Secret.Service"), bus);
    service.setTimeout(3000);
    const QDBusReply<QDBusObjectPath> alias = service.call(QStringLiteral("ReadAlias"), QStringLiteral("default"));
    if (!alias.isValid()) {
      state.detail = QStringLiteral("no answer about the default keyring: ") + alias.error().message();
      return state;
    }
    if (alias.value().path() == QLatin1String("/")) {
      state.detail = QStringLiteral("no default keyring yet; the first secret makes it");
      return state;
    }
    QDBusInterface props(kSecrets, alias.value().path(), QStringLiteral("org.freedesktop.DBus.Properties"), bus);
    props.setTimeout(3000);
    const QDBusReply<QDBusVariant> locked =
        props.call(QStringLiteral("Get"), QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Locked"));
    if (locked.isValid()) state.locked = locked.value().variant().toBool();
    state.detail = alias.value().path();
    return state;
  }
  const QDBusReply<QStringList> activatable = iface->call(QStringLiteral("ListActivatableNames"));
  if (activatable.isValid()) {
    for (const QString& name : kKeepers) {
      if (!activatable.value().contains(name)) continue;
      state.reachable = true;
      state.keeper = name;
      state.detail = QStringLiteral("not running; the bus starts it when first asked");
      return state;
    }
  }
  state.detail = QStringLiteral("no Secret Service on the session bus");
  return state;
}

SecureStore* makePlatformSecureStore() {
  // Where the system protects files for the user (Windows), the values live in them;
  // elsewhere in the Secret Service.
  if (FileSecureStore::available()) return new FileSecureStore;
  return new KeychainSecureStore;
}

SecureStore& SecureStore::I() {
  static SecureStore* store = makePlatformSecureStore();  // never freed
  return *store;
}

}  // namespace kestro
