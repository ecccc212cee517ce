/*
 * Keeps passwords protected with AES-256-GCM under a 32-byte per-user key, which is found in or
 * put into either a key file or the desktop Secret Service. Protect and Unprotect both go through
 * HaveKey, which fills FKey and FKeyStore once per object and after that returns at once. Seal and
 * Open do the cipher work and bind the marker text in as additional authenticated data. Each
 * Secret Service exchange runs on a private GLib main context and stops waiting after its timeout
 * plus one second. Temporary copies of the key and of plain texts are wiped with OPENSSL_cleanse
 * once used.
 */
#include "platform/DataProtection.h"

#include "platform/FileDescriptor.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/OpenSslHandles.h"
#include "platform/Shell.h"
#include "platform/UserFile.h"

#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

namespace {
// A sealed value is the nonce, then the ciphertext, then the tag. A GCM ciphertext is as long as
// its plain text, so sealing 5 bytes gives 12 + 5 + 16 = 33 bytes.
constexpr int NonceSize = 12;
constexpr int TagSize = 16;
constexpr qsizetype KeySize = 32;
using TKey = std::array<unsigned char, KeySize>;

QString SystemError(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

// ---- key file ----

// Damaged: the file is there but holds no key; Unreadable: it cannot be opened.
enum class TFileKey { Found, Missing, Damaged, Unreadable };

// A FIFO or a device there cannot hold the key: it is not waited for and counts as unreadable.
TFileKey ReadKeyFile(const QString& path, TKey& key) {
    // Only a failed open with ENOENT and an empty refusal counts as Missing. Any other failure, or
    // any refusal text, is Unreadable, and HaveKey then will not create a new key.
    QString refusal;
    TFileDescriptor fd(OpenUserFileForReading(path, TUserFileLinks::Never, &refusal));
    if (fd.Get() < 0)
        return errno == ENOENT && refusal.isEmpty() ? TFileKey::Missing : TFileKey::Unreadable;
    // One byte more than a key is read so that a longer file can be told apart. A 33-byte file
    // fills the buffer, total becomes 33 and the file is Damaged; a 31-byte file is Damaged too.
    unsigned char buffer[KeySize + 1];
    qsizetype total = 0;
    while (total < qsizetype(sizeof buffer)) {
        const ssize_t n = ::read(fd.Get(), buffer + total, sizeof buffer - total);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file or a read error ends the loop, and any total other than 32 falls into
        // Damaged.
        if (n <= 0)
            break;
        total += n;
    }
    const bool ok = total == KeySize;
    if (ok)
        std::memcpy(key.data(), buffer, KeySize);
    // The buffer is wiped on both outcomes, so the only copy left is in key.
    OPENSSL_cleanse(buffer, sizeof buffer);
    return ok ? TFileKey::Found : TFileKey::Damaged;
}

// Writes the key into a private temporary file and puts it in place in one step, so a reader never
// sees half a key. Without replace, a key that another process put there first wins.
bool WriteKeyFile(const QString& path, bool replace, TKey& key, QString& error) {
    const QString folder = QFileInfo(path).absolutePath();
    QDir().mkpath(QFileInfo(folder).absolutePath());
    const QByteArray dir = QFile::encodeName(folder);
    // EEXIST is accepted because the folder may already be there; the stat below checks that it
    // really is a folder.
    if (::mkdir(dir.constData(), 0700) != 0 && errno != EEXIST) {
        error = SystemError(errno);
        return false;
    }
    struct stat st {};
    if (::stat(dir.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = SystemError(ENOTDIR);
        return false;
    }
    if ((st.st_mode & 0777) != 0700)
        ::chmod(dir.constData(), 0700);

    // The temporary name sits beside the key, so the rename or link below stays within one folder
    // and one file system.
    QByteArray temp = QFile::encodeName(path) + ".XXXXXX";
    TFileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC)); // mode 0600
    if (fd.Get() < 0) {
        error = SystemError(errno);
        return false;
    }
    const QByteArray target = QFile::encodeName(path);
    // fsync runs before the file gets the key's name, so the name never points at a key whose
    // bytes were not flushed.
    bool ok = WriteAllBytes(fd.Get(), key.data(), KeySize) && ::fsync(fd.Get()) == 0;
    // rename replaces any file at the target. link fails with EEXIST when one is already there,
    // and that is how a key another process wrote first is kept.
    if (ok)
        ok = replace ? ::rename(temp.constData(), target.constData()) == 0
                     : ::link(temp.constData(), target.constData()) == 0;
    // errno is saved before unlink can change it.
    const int code = errno;
    ::unlink(temp.constData());
    if (ok)
        return true;
    // On losing the race, the other process's key is read into key so that this object uses the
    // key the file holds. If that file cannot be read as a key, the EEXIST error is reported.
    if (!replace && code == EEXIST && ReadKeyFile(path, key) == TFileKey::Found)
        return true;
    error = SystemError(code);
    return false;
}

// ---- Secret Service ----

const SecretSchema* KeySchema() {
    static const SecretSchema schema = {"org.ordvik.OrdvikAgent.SettingsKey",
                                        SECRET_SCHEMA_NONE,
                                        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}
constexpr const char* KeyPurpose = "settings-passwords";

// Without a session bus there is nothing to ask; asking anyway would let GDBus autolaunch one.
bool SessionBusNamed() {
    // A named bus address is enough. Otherwise the per-user socket $XDG_RUNTIME_DIR/bus must exist
    // and be a socket.
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        return false;
    struct stat st {};
    return ::stat(QFile::encodeName(runtime + QStringLiteral("/bus")).constData(), &st) == 0 &&
           S_ISSOCK(st.st_mode);
}

struct TGObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using TCancellable = std::unique_ptr<GCancellable, TGObjectDeleter>;
using TAsyncResult = std::unique_ptr<GAsyncResult, TGObjectDeleter>;

// Destroying the source detaches it from its context so its callback cannot fire later; the unref
// then drops this reference.
struct TSourceDeleter {
    void operator()(GSource* source) const {
        g_source_destroy(source);
        g_source_unref(source);
    }
};
using TSource = std::unique_ptr<GSource, TSourceDeleter>;

// A private main context made the thread's default for as long as it lives, so that the answers of
// an asynchronous call arrive here and nowhere else (the UI thread's own loop is not run).
class TPrivateMainContext {
public:
    // Pushing the context makes the asynchronous calls started on this thread deliver their
    // callbacks to FContext. The destructor pops it before releasing it.
    TPrivateMainContext() : FContext(g_main_context_new()) { g_main_context_push_thread_default(FContext); }
    ~TPrivateMainContext() {
        g_main_context_pop_thread_default(FContext);
        g_main_context_unref(FContext);
    }
    TPrivateMainContext(const TPrivateMainContext&) = delete;
    TPrivateMainContext& operator=(const TPrivateMainContext&) = delete;
    GMainContext* Get() const { return FContext; }

private:
    GMainContext* FContext;
};

// Lives on the heap so that an abandoned call can still write into it after RunBounded has
// returned.
struct TPending {
    GAsyncResult* Result = nullptr;
};

void OnReady(GObject*, GAsyncResult* result, gpointer data) {
    // The result gets an extra reference because GLib drops its own after the callback returns.
    // RunBounded's TAsyncResult takes over this reference.
    static_cast<TPending*>(data)->Result = G_ASYNC_RESULT(g_object_ref(result));
}

TSource AddTimer(GMainContext* context, int ms, GSourceFunc function, gpointer data) {
    TSource source(g_timeout_source_new(ms));
    g_source_set_callback(source.get(), function, data, nullptr);
    g_source_attach(source.get(), context);
    return source;
}

// Starts an asynchronous libsecret call and waits for its answer at most timeoutMs, then cancels it.
// A call that still does not come back a second after the cancel is abandoned (its small state is
// left behind on purpose): start-up must never hang on a desktop service.
template <typename Start> TAsyncResult RunBounded(int timeoutMs, Start start) {
    TPrivateMainContext context;
    TCancellable cancellable(g_cancellable_new());
    auto* pending = new TPending;
    // start must begin the call here, after the private context is pushed, so that OnReady runs
    // from the iteration loop below.
    start(cancellable.get(), &OnReady, pending);
    bool expired = false;
    // Both timers are declared after cancellable and expired, so they are destroyed first and
    // their callbacks never see a freed cancellable or flag.
    const TSource cancelTimer = AddTimer(
        context.Get(), timeoutMs,
        [](gpointer c) -> gboolean {
            // Cancelling makes libsecret finish early. The answer still arrives through OnReady,
            // carrying an error that the callers treat as no service.
            g_cancellable_cancel(G_CANCELLABLE(c));
            return G_SOURCE_REMOVE;
        },
        cancellable.get());
    // With the 2000 ms timeout, the cancel is asked for at 2 s and the wait ends for good at 3 s.
    const TSource giveUpTimer = AddTimer(
        context.Get(), timeoutMs + 1000,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    // Each blocking iteration sleeps until a source of this context is ready, so only the two
    // timers and the call's own answer wake it.
    while (!pending->Result && !expired)
        g_main_context_iteration(context.Get(), TRUE);
    // Only a give-up leaves no result. pending is then not deleted, since the abandoned call still
    // holds it as its callback data.
    if (!pending->Result)
        return nullptr;
    TAsyncResult result(pending->Result);
    delete pending;
    return result;
}

struct TGErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};

enum class TSecretAnswer { Found, Missing, NoService };

// Found only for valid base64 that decodes to exactly 32 bytes. Any GLib error, a cancel included,
// is NoService. An absent or malformed value is Missing.
TSecretAnswer LookupSecretKey(TKey& key) {
    const TAsyncResult result = RunBounded(
        TDataProtection::SecretServiceTimeoutMs, [](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_password_lookup(KeySchema(), c, cb, d, "purpose", KeyPurpose, nullptr);
        });
    if (!result)
        return TSecretAnswer::NoService;
    GError* rawError = nullptr;
    gchar* secret = secret_password_lookup_finish(result.get(), &rawError);
    const std::unique_ptr<GError, TGErrorDeleter> error(rawError);
    if (error)
        return TSecretAnswer::NoService;
    if (!secret)
        return TSecretAnswer::Missing;
    QByteArray encoded(secret);
    secret_password_free(secret);
    auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    const bool ok = decoded && decoded.decoded.size() == KeySize;
    if (ok)
        std::memcpy(key.data(), decoded.decoded.constData(), KeySize);
    // The encoded and the decoded copies are both wiped, whichever way the size check went.
    OPENSSL_cleanse(encoded.data(), encoded.size());
    OPENSSL_cleanse(decoded.decoded.data(), decoded.decoded.size());
    return ok ? TSecretAnswer::Found : TSecretAnswer::Missing;
}

bool StoreSecretKey(const TKey& key) {
    // The key is stored as base64 text. text points into encoded, which is wiped only after
    // RunBounded returns, so the lambda passes intact text when it starts the call.
    QByteArray encoded = QByteArray(reinterpret_cast<const char*>(key.data()), KeySize).toBase64();
    const char* text = encoded.constData();
    const TAsyncResult result = RunBounded(
        TDataProtection::SecretServiceTimeoutMs, [text](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_password_store(KeySchema(), SECRET_COLLECTION_DEFAULT, "Веларин: ключ защиты паролей",
                                  text, c, cb, d, "purpose", KeyPurpose, nullptr);
        });
    OPENSSL_cleanse(encoded.data(), encoded.size());
    if (!result)
        return false;
    GError* rawError = nullptr;
    // A store counts only when finish reports success and sets no error.
    const bool ok = secret_password_store_finish(result.get(), &rawError);
    const std::unique_ptr<GError, TGErrorDeleter> error(rawError);
    return ok && !error;
}

// ---- cipher ----

using TCipher = std::unique_ptr<EVP_CIPHER_CTX, TOpenSslFree<EVP_CIPHER_CTX_free>>;

// The marker's UTF-8 bytes are the additional authenticated data of every seal, so Open succeeds
// only with the marker that Seal used.
QByteArray MarkerBytes() {
    return TDataProtection::ProtectedMarker.toUtf8();
}

std::optional<QByteArray> Seal(const TKey& key, const QByteArray& plain) {
    // Since the GCM ciphertext is exactly as long as plain, the tag is written at body +
    // plain.size(), right after it.
    QByteArray out(NonceSize + plain.size() + TagSize, Qt::Uninitialized);
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    unsigned char* body = nonce + NonceSize;
    const QByteArray aad = MarkerBytes();
    TCipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // Each seal draws a fresh random nonce. The first update has a null output and only feeds the
    // additional data. Final adds no bytes for GCM, but it must run before the tag is read.
    if (!ctx || RAND_bytes(nonce, NonceSize) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.constData()),
                          int(aad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.constData()),
                          int(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TagSize, body + plain.size()) != 1)
        return std::nullopt;
    return out;
}

std::optional<QByteArray> Open(const TKey& key, const QByteArray& sealed) {
    // Anything shorter than 28 bytes (nonce plus tag) cannot be sealed. Exactly 28 bytes opens to
    // an empty text.
    if (sealed.size() < NonceSize + TagSize)
        return std::nullopt;
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.constData());
    const unsigned char* body = nonce + NonceSize;
    const int bodySize = int(sealed.size() - NonceSize - TagSize);
    QByteArray tag = sealed.right(TagSize);
    QByteArray plain(bodySize, Qt::Uninitialized);
    const QByteArray aad = MarkerBytes();
    TCipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int finalLen = 0;
    // The tag is set before DecryptFinal, which is where GCM checks it. A wrong key or any changed
    // byte of nonce, body, tag or marker makes Final fail.
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.constData()),
                          int(aad.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, body, bodySize) ==
            1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TagSize, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &finalLen) == 1;
    // Bytes already decrypted into plain are wiped before the failure is returned.
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}
} // namespace

TDataProtection::~TDataProtection() {
    OPENSSL_cleanse(FKey.data(), FKey.size());
}

QString TDataProtection::KeyFilePath() {
    const QString base = UserDataFolder();
    // With no user data folder the path is empty. HaveKey treats that as a missing key file that
    // cannot be written.
    return base.isEmpty() ? QString() : base + QStringLiteral("/Ordvik/key");
}

// The key file is looked at first: once a key was put there (no Secret Service answered at the time),
// the passwords saved since are protected with it, and it has to stay the one in use.
bool TDataProtection::HaveKey(bool create) {
    if (FKeyStore != TKeyStore::None)
        return true;
    const QString path = KeyFilePath();
    const TFileKey fileKey = path.isEmpty() ? TFileKey::Missing : ReadKeyFile(path, FKey);
    if (fileKey == TFileKey::Found) {
        FKeyStore = TKeyStore::File;
        return true;
    }
    // The Secret Service is asked at most once per object, even when it held no key, so a later
    // HaveKey does not wait on the bus again.
    if (!FSecretServiceTried) {
        FSecretServiceTried = true;
        if (SessionBusNamed()) {
            const TSecretAnswer answer = LookupSecretKey(FKey);
            // This flag records that the service replied, found or not. Only then is a new key
            // offered to it.
            FSecretServiceAnswers = answer != TSecretAnswer::NoService;
            if (answer == TSecretAnswer::Found) {
                FKeyStore = TKeyStore::SecretService;
                return true;
            }
        }
    }
    // An unreadable key file may hold the key that protected passwords already saved, so no new
    // key is made in its place, even with create.
    if (fileKey == TFileKey::Unreadable) {
        FLastError = QStringLiteral("файл ключа защиты паролей не читается");
        return false;
    }
    if (!create) {
        FLastError = QStringLiteral("ключ защиты паролей не найден");
        return false;
    }
    if (RAND_bytes(FKey.data(), KeySize) != 1) {
        FLastError = QStringLiteral("не удалось создать ключ защиты паролей");
        return false;
    }
    // A new key goes to the Secret Service first when the service replied. The key file is used
    // when the service did not reply or the store fails.
    if (FSecretServiceAnswers && StoreSecretKey(FKey)) {
        FKeyStore = TKeyStore::SecretService;
        return true;
    }
    // This text is reported only when the path is empty; otherwise WriteKeyFile puts its own
    // message into error.
    QString error = QStringLiteral("не названа папка данных пользователя");
    // A damaged key file protects nothing any more, so it may be replaced.
    if (!path.isEmpty() && WriteKeyFile(path, fileKey == TFileKey::Damaged, FKey, error)) {
        FKeyStore = TKeyStore::File;
        return true;
    }
    // A key that could not be saved is wiped: passwords protected with it could not be opened by
    // any later run.
    OPENSSL_cleanse(FKey.data(), FKey.size());
    FLastError = QStringLiteral("не удалось сохранить ключ защиты паролей: ") + error;
    return false;
}

std::optional<QString> TDataProtection::Protect(const QString& plain) {
    FLastError.clear();
    // An empty text needs no key and comes back as it is, so saving an empty password never
    // creates a key.
    if (plain.isEmpty())
        return QString();
    if (!HaveKey(true))
        return std::nullopt;
    QByteArray bytes = plain.toUtf8();
    const auto sealed = Seal(FKey, bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!sealed) {
        FLastError = QStringLiteral("ошибка шифрования");
        return std::nullopt;
    }
    // A 5-byte password gives 33 sealed bytes, which become 44 base64 characters after the marker.
    return ProtectedMarker.toString() + QString::fromLatin1(sealed->toBase64());
}

std::optional<QString> TDataProtection::Unprotect(const QString& stored) {
    FLastError.clear();
    // The marker and the base64 are checked before any key is sought, so a malformed value never
    // starts a Secret Service lookup.
    if (!IsProtected(stored)) {
        FLastError = QStringLiteral("значение не в защищённом виде");
        return std::nullopt;
    }
    const auto decoded = QByteArray::fromBase64Encoding(stored.mid(ProtectedMarker.size()).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        FLastError = QStringLiteral("значение повреждено");
        return std::nullopt;
    }
    if (!HaveKey(false))
        return std::nullopt;
    auto plain = Open(FKey, decoded.decoded);
    if (!plain) {
        FLastError = QStringLiteral("значение повреждено или защищено ключом другого пользователя");
        return std::nullopt;
    }
    QString text = QString::fromUtf8(*plain);
    // The decrypted bytes are wiped once they are copied into text.
    OPENSSL_cleanse(plain->data(), plain->size());
    return text;
}
