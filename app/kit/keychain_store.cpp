// The platform's secure store: the Secret Service over D-Bus, or the protected files where the
// system has them. Items are QtKeychain's (label "Kestro", schema org.qt.keychain, attributes
// user = key, server = "Kestro", type = "plaintext"), so what either wrote the other reads.
// Where a KWallet daemon is on the bus, QtKeychain itself does the work: it keeps the items in
// KWallet there. Elsewhere we speak the Secret Service ourselves, which costs a program's start
// a third of the round trips QtKeychain's libsecret makes (one search per read instead of
// two for an absent key, no second bus connection) and none of libsecret's loading.
#include <qt6keychain/keychain.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusVariant>
#include <QCryptographicHash>
#include <QMap>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <cstring>
#include <memory>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include "kit/async.h"
#include "kit/file_secure_store.h"
#include "kit/secure_store.h"

namespace kestro {

namespace {
const QString kService = QStringLiteral("Kestro");
constexpr qint64 kAnswerMs = 120'000;  // a locked keyring may ask the user to unlock it

QString unavailableText(const QString& detail) {
  return QStringLiteral(
             "No Secret Service is available, so Kestro cannot keep secrets safely (%1). "
             "Start a keyring in your session, for example gnome-keyring-daemon "
             "(\"gnome-keyring-daemon --start --components=secrets\") or KWallet, and try again.")
      .arg(detail);
}

// Who keeps secrets on the session bus (running or activatable).
struct Keepers {
  bool secretService = false;
  bool kwallet = false;
};

// QtKeychain waits forever when the bus has no keeper, so look before asking.
const Keepers& keepers() {
  static std::optional<Keepers> found;
  if (found) return *found;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) throw SecureStoreUnavailable(unavailableText(QStringLiteral("no D-Bus session bus")));
  QDBusConnectionInterface* iface = bus.interface();
  const QString secrets = QStringLiteral("org.freedesktop.secrets");
  const QStringList wallets = {QStringLiteral("org.kde.kwalletd6"), QStringLiteral("org.kde.kwalletd5")};
  Keepers k;
  const QDBusReply<QStringList> running = iface->call(QStringLiteral("ListNames"));
  if (running.isValid()) {
    k.secretService = running.value().contains(secrets);
    for (const QString& name : wallets) k.kwallet = k.kwallet || running.value().contains(name);
  }
  if (!k.secretService || !k.kwallet) {
    const QDBusReply<QStringList> activatable = iface->call(QStringLiteral("ListActivatableNames"));
    if (activatable.isValid()) {
      k.secretService = k.secretService || activatable.value().contains(secrets);
      for (const QString& name : wallets) k.kwallet = k.kwallet || activatable.value().contains(name);
    }
  }
  if (!k.secretService && !k.kwallet)
    throw SecureStoreUnavailable(unavailableText(QStringLiteral("no Secret Service on the session bus")));
  found = k;
  return *found;
}

// ---------------------------------------------------------------- QtKeychain

struct JobResult {
  QKeychain::Error error = QKeychain::NoError;
  QString errorString;
  QString text;
};

QCoro::Task<JobResult> awaitResult(Deferred<JobResult> d) { co_return co_await d; }

// Runs a job that deletes itself when done, so a job abandoned by the time-out below can
// still finish safely later.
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
  co_return co_await withTimeout(awaitResult(done), kAnswerMs, QStringLiteral("secure store"));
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

// ---------------------------------------------------------------- the Secret Service

const QString kSecrets = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceIface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kNoPrompt = QStringLiteral("/");
const QString kAlgorithm = QStringLiteral("dh-ietf1024-sha256-aes128-cbc-pkcs7");

// A secret as the Secret Service carries it: (session, parameters, value, content type).
struct Secret {
  QDBusObjectPath session;
  QByteArray parameters;
  QByteArray value;
  QString contentType;
};

QDBusArgument& operator<<(QDBusArgument& a, const Secret& s) {
  a.beginStructure();
  a << s.session << s.parameters << s.value << s.contentType;
  a.endStructure();
  return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, Secret& s) {
  a.beginStructure();
  a >> s.session >> s.parameters >> s.value >> s.contentType;
  a.endStructure();
  return a;
}

using StringMap = QMap<QString, QString>;
using SecretMap = QMap<QDBusObjectPath, Secret>;

}  // namespace
}  // namespace kestro

Q_DECLARE_METATYPE(kestro::Secret)
Q_DECLARE_METATYPE(kestro::SecretMap)

namespace kestro {
namespace {

void registerTypes() {
  static const bool done = [] {
    qDBusRegisterMetaType<Secret>();
    qDBusRegisterMetaType<StringMap>();
    qDBusRegisterMetaType<SecretMap>();
    return true;
  }();
  (void)done;
}

// The transport key of a session: RFC 2409's 1024-bit group, the shared value padded to the
// prime's length, HKDF-SHA256 with neither salt nor info to 16 bytes, AES-128-CBC with PKCS#7
// padding and a fresh IV per secret, as libsecret and the keyrings do.
class SessionKey {
 public:
  SessionKey() {
    _p.reset(BN_get_rfc2409_prime_1024(nullptr));
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* g = BN_new();
    BN_set_word(g, 2);
    // An exponent below 2^1023 (under p, as libsecret's is), from the system's source: the
    // first use of OpenSSL's own generator costs a start more than both exponentiations.
    unsigned char bytes[128];
    QRandomGenerator::system()->generate(std::begin(bytes), std::end(bytes));
    bytes[0] &= 0x7F;
    BN_bin2bn(bytes, sizeof bytes, _x.get());
    OPENSSL_cleanse(bytes, sizeof bytes);
    BN_set_flags(_x.get(), BN_FLG_CONSTTIME);
    BIGNUM* y = BN_new();
    BN_mod_exp(y, g, _x.get(), _p.get(), ctx);
    _public.resize(BN_num_bytes(y));
    BN_bn2bin(y, reinterpret_cast<unsigned char*>(_public.data()));
    BN_free(y);
    BN_free(g);
    BN_CTX_free(ctx);
  }
  const QByteArray& publicKey() const { return _public; }

  // Derives the AES key from the keeper's public key; false when that key is not one.
  bool agree(const QByteArray& peer) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* y = BN_bin2bn(reinterpret_cast<const unsigned char*>(peer.constData()), int(peer.size()), nullptr);
    BIGNUM* top = BN_dup(_p.get());
    BN_sub_word(top, 1);
    bool ok = y && peer.size() <= 128 && BN_cmp(y, BN_value_one()) > 0 && BN_cmp(y, top) < 0;
    unsigned char shared[128];
    if (ok) {
      BIGNUM* k = BN_new();
      ok = BN_mod_exp(k, y, _x.get(), _p.get(), ctx) == 1 && BN_bn2binpad(k, shared, sizeof shared) == sizeof shared;
      BN_clear_free(k);
    }
    BN_free(top);
    BN_free(y);
    BN_CTX_free(ctx);
    if (!ok) return false;
    // HKDF (RFC 5869) by its two HMACs: no salt is HashLen zero bytes, no info; 16 bytes are
    // one block of the expansion. (OpenSSL's own would first load its key-derivation
    // provider, which costs a start more than this.)
    QByteArray prk = QMessageAuthenticationCode::hash(QByteArray(reinterpret_cast<const char*>(shared), sizeof shared),
                                                      QByteArray(32, '\0'), QCryptographicHash::Sha256);
    QByteArray okm = QMessageAuthenticationCode::hash(QByteArray(1, '\x01'), prk, QCryptographicHash::Sha256);
    std::memcpy(_key, okm.constData(), sizeof _key);
    OPENSSL_cleanse(shared, sizeof shared);
    OPENSSL_cleanse(prk.data(), prk.size());
    OPENSSL_cleanse(okm.data(), okm.size());
    return true;
  }

  std::optional<QByteArray> decrypt(const QByteArray& iv, const QByteArray& data) const {
    if (iv.size() != 16) return std::nullopt;
    return _crypt(false, iv, data);
  }
  std::optional<std::pair<QByteArray, QByteArray>> encrypt(const QByteArray& plain) const {
    QByteArray iv(16, '\0');
    QRandomGenerator::system()->generate(iv.begin(), iv.end());
    const auto sealed = _crypt(true, iv, plain);
    if (!sealed) return std::nullopt;
    return std::make_pair(iv, *sealed);
  }
  ~SessionKey() { OPENSSL_cleanse(_key, sizeof _key); }

 private:
  std::optional<QByteArray> _crypt(bool encrypt, const QByteArray& iv, const QByteArray& in) const {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    QByteArray out(in.size() + 32, '\0');
    int n = 0, tail = 0;
    const bool ok = c && EVP_CipherInit_ex(c, EVP_aes_128_cbc(), nullptr, _key, reinterpret_cast<const unsigned char*>(iv.constData()), encrypt ? 1 : 0) == 1 &&
                    EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n, reinterpret_cast<const unsigned char*>(in.constData()), int(in.size())) == 1 &&
                    EVP_CipherFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) return std::nullopt;
    out.resize(n + tail);
    return out;
  }

  struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
  };
  std::unique_ptr<BIGNUM, BnFree> _p{nullptr}, _x{BN_secure_new()};
  QByteArray _public;
  unsigned char _key[16] = {};
};

// Waits for a prompt's Completed signal.
class PromptWatch final : public QObject {
  Q_OBJECT
 public:
  explicit PromptWatch(Deferred<bool> done) : _done(std::move(done)) {}
 public Q_SLOTS:
  void completed(bool dismissed, const QDBusVariant&) { _done.resolve(!dismissed); }

 private:
  Deferred<bool> _done;
};

class SecretServiceStore final : public SecureStore {
 public:
  QCoro::Task<std::optional<QString>> read(const QString& key) override {
    co_return co_await withTimeout(_read(key), kAnswerMs, QStringLiteral("secure store"));
  }
  QCoro::Task<> write(const QString& key, const QString& value) override {
    co_await withTimeout(_write(key, value), kAnswerMs, QStringLiteral("secure store"));
  }
  QCoro::Task<> remove(const QString& key) override {
    co_await withTimeout(_remove(key), kAnswerMs, QStringLiteral("secure store"));
  }

 private:
  QCoro::Task<std::optional<QString>> _read(QString key) {
    StringMap attributes{{QStringLiteral("user"), key}, {QStringLiteral("server"), kService},
                         {QStringLiteral("type"), QStringLiteral("plaintext")}};
    const QList<QDBusObjectPath> items = co_await _find(std::move(attributes));
    if (items.isEmpty()) co_return std::nullopt;
    for (int attempt = 0;; ++attempt) {
      const QDBusObjectPath session = co_await _session();
      QDBusMessage m = _method(kServicePath, kServiceIface, QStringLiteral("GetSecrets"));
      m << QVariant::fromValue(QList<QDBusObjectPath>{items.first()}) << QVariant::fromValue(session);
      const QDBusMessage answer = co_await _call(m, attempt == 0);
      if (answer.type() == QDBusMessage::ErrorMessage) continue;  // the keeper forgot our session: once more
      const SecretMap secrets = qdbus_cast<SecretMap>(answer.arguments().value(0));
      const auto it = secrets.constFind(items.first());
      if (it == secrets.constEnd()) co_return std::nullopt;  // deleted meanwhile
      const std::optional<QByteArray> plain = _key->decrypt(it->parameters, it->value);
      if (!plain) throw SecureStoreError(QStringLiteral("secure store: the keyring's answer could not be decrypted"));
      co_return QString::fromUtf8(*plain);
    }
  }

  QCoro::Task<> _write(QString key, QString value) {
    QDBusMessage ask = _method(kServicePath, kServiceIface, QStringLiteral("ReadAlias"));
    ask << QStringLiteral("default");
    const QDBusMessage alias = co_await _call(ask);
    const QDBusObjectPath collection = qdbus_cast<QDBusObjectPath>(alias.arguments().value(0));
    if (collection.path() == kNoPrompt) {
      // No default keyring yet: libsecret asks the user to make one.
      co_await _fallback.write(key, value);
      co_return;
    }
    for (int attempt = 0;; ++attempt) {
      const QDBusObjectPath session = co_await _session();
      const auto sealed = _key->encrypt(value.toUtf8());
      if (!sealed) throw SecureStoreError(QStringLiteral("secure store: no random bytes for the keyring"));
      const StringMap attributes{{QStringLiteral("xdg:schema"), QStringLiteral("org.qt.keychain")},
                                 {QStringLiteral("user"), key},
                                 {QStringLiteral("server"), kService},
                                 {QStringLiteral("type"), QStringLiteral("plaintext")}};
      QVariantMap properties{{QStringLiteral("org.freedesktop.Secret.Item.Label"), kService},
                             {QStringLiteral("org.freedesktop.Secret.Item.Attributes"), QVariant::fromValue(attributes)}};
      QDBusMessage m = _method(collection.path(), QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("CreateItem"));
      m << properties << QVariant::fromValue(Secret{session, sealed->first, sealed->second, QStringLiteral("text/plain")}) << true;
      const QDBusMessage answer = co_await _call(m, attempt == 0);
      if (answer.type() == QDBusMessage::ErrorMessage) continue;
      const QDBusObjectPath prompt = qdbus_cast<QDBusObjectPath>(answer.arguments().value(1));
      co_await _prompt(prompt);
      co_return;
    }
  }

  QCoro::Task<> _remove(QString key) {
    StringMap attributes{{QStringLiteral("user"), key}, {QStringLiteral("server"), kService}};
    const QList<QDBusObjectPath> items = co_await _find(std::move(attributes));
    for (const QDBusObjectPath& item : items) {
      const QDBusMessage m = _method(item.path(), QStringLiteral("org.freedesktop.Secret.Item"), QStringLiteral("Delete"));
      const QDBusMessage answer = co_await _call(m);
      const QDBusObjectPath prompt = qdbus_cast<QDBusObjectPath>(answer.arguments().value(0));
      co_await _prompt(prompt);
    }
  }

  // The items with these attributes, unlocked (the keyring may ask the user).
  QCoro::Task<QList<QDBusObjectPath>> _find(StringMap attributes) {
    QDBusMessage search = _method(kServicePath, kServiceIface, QStringLiteral("SearchItems"));
    search << QVariant::fromValue(attributes);
    const QDBusMessage found = co_await _call(search);
    QList<QDBusObjectPath> unlocked = qdbus_cast<QList<QDBusObjectPath>>(found.arguments().value(0));
    const QList<QDBusObjectPath> locked = qdbus_cast<QList<QDBusObjectPath>>(found.arguments().value(1));
    if (locked.isEmpty()) co_return unlocked;
    QDBusMessage unlock = _method(kServicePath, kServiceIface, QStringLiteral("Unlock"));
    unlock << QVariant::fromValue(locked);
    const QDBusMessage answer = co_await _call(unlock);
    const QList<QDBusObjectPath> now = qdbus_cast<QList<QDBusObjectPath>>(answer.arguments().value(0));
    const QDBusObjectPath prompt = qdbus_cast<QDBusObjectPath>(answer.arguments().value(1));
    co_await _prompt(prompt);
    // Unlocked now, by the answer or by the prompt.
    unlocked += prompt.path() == kNoPrompt ? now : locked;
    co_return unlocked;
  }

  // The encrypted session, opened on first need and kept for the process.
  QCoro::Task<QDBusObjectPath> _session() {
    // A copy: QCoro moves what co_return is given, also from a member.
    if (_sessionPath) co_return QDBusObjectPath(*_sessionPath);
    auto key = std::make_unique<SessionKey>();
    QDBusMessage m = _method(kServicePath, kServiceIface, QStringLiteral("OpenSession"));
    m << kAlgorithm << QVariant::fromValue(QDBusVariant(key->publicKey()));
    const QDBusMessage answer = co_await _call(m);
    const QByteArray peer = qdbus_cast<QDBusVariant>(answer.arguments().value(0)).variant().toByteArray();
    if (!key->agree(peer)) throw SecureStoreError(QStringLiteral("secure store: the keyring offered no usable session key"));
    _key = std::move(key);
    _sessionPath = qdbus_cast<QDBusObjectPath>(answer.arguments().value(1));
    co_return QDBusObjectPath(*_sessionPath);
  }

  // Runs a prompt of the keyring (none: "/"); the user dismissing it leaves the store
  // unavailable.
  QCoro::Task<> _prompt(QDBusObjectPath prompt) {
    if (prompt.path() == kNoPrompt || prompt.path().isEmpty()) co_return;
    Deferred<bool> done;
    PromptWatch watch(done);
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.connect(kSecrets, prompt.path(), QStringLiteral("org.freedesktop.Secret.Prompt"), QStringLiteral("Completed"), &watch,
                SLOT(completed(bool, QDBusVariant)));
    QDBusMessage run = _method(prompt.path(), QStringLiteral("org.freedesktop.Secret.Prompt"), QStringLiteral("Prompt"));
    run << QString();
    co_await _call(run);
    const bool accepted = co_await done;
    bus.disconnect(kSecrets, prompt.path(), QStringLiteral("org.freedesktop.Secret.Prompt"), QStringLiteral("Completed"), &watch,
                   SLOT(completed(bool, QDBusVariant)));
    if (!accepted) throw SecureStoreUnavailable(unavailableText(QStringLiteral("the keyring's prompt was dismissed")));
  }

  static QDBusMessage _method(const QString& path, const QString& iface, const QString& name) {
    return QDBusMessage::createMethodCall(kSecrets, path, iface, name);
  }

  // One call; an error answer throws, unless `retryable` lets the caller see it (a session the
  // keeper no longer knows is opened again).
  QCoro::Task<QDBusMessage> _call(QDBusMessage m, bool retryable = false) {
    registerTypes();
    Deferred<QDBusMessage> done;
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(m, int(kAnswerMs)));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [done, watcher]() mutable {
      done.resolve(watcher->reply());
      watcher->deleteLater();
    });
    const QDBusMessage answer = co_await done;
    if (answer.type() != QDBusMessage::ErrorMessage) co_return answer;
    const QString name = answer.errorName();
    if (retryable && name == QStringLiteral("org.freedesktop.Secret.Error.NoSession")) {
      _sessionPath.reset();
      co_return answer;
    }
    if (name == QStringLiteral("org.freedesktop.Secret.Error.IsLocked") ||
        name == QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown") ||
        name == QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"))
      throw SecureStoreUnavailable(unavailableText(answer.errorMessage()));
    throw SecureStoreError(QStringLiteral("secure store: ") + answer.errorMessage());
  }

  std::optional<QDBusObjectPath> _sessionPath;
  std::unique_ptr<SessionKey> _key;
  KeychainSecureStore _fallback;
};

// Chooses the keeper on first use: the bus may not be reachable yet when the store is made.
class SessionBusSecureStore final : public SecureStore {
 public:
  QCoro::Task<std::optional<QString>> read(const QString& key) override {
    SecureStore& s = store();
    co_return co_await s.read(key);
  }
  QCoro::Task<> write(const QString& key, const QString& value) override {
    SecureStore& s = store();
    co_await s.write(key, value);
  }
  QCoro::Task<> remove(const QString& key) override {
    SecureStore& s = store();
    co_await s.remove(key);
  }

 private:
  SecureStore& store() {
    const Keepers& k = keepers();
    if (k.kwallet) return _keychain;
    return _secretService;
  }
  KeychainSecureStore _keychain;
  SecretServiceStore _secretService;
};
}  // namespace

SecureStore* makePlatformSecureStore() {
  // Where the system protects files for the user (Windows), the values live in them;
  // elsewhere in the Secret Service.
  if (FileSecureStore::available()) return new FileSecureStore;
  return new SessionBusSecureStore;
}

SecureStore& SecureStore::I() {
  static SecureStore* store = makePlatformSecureStore();  // never freed
  return *store;
}

}  // namespace kestro

#include "keychain_store.moc"
