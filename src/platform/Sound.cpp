#include "platform/Sound.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <alsa/asoundlib.h>
#include <canberra.h>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace {
// Every sound of the player carries this id, so that a new one can cancel the one before.
constexpr uint32_t SoundId = 1;

struct TContextDeleter {
    void operator()(ca_context* context) const { ca_context_destroy(context); }
};
using TContext = std::unique_ptr<ca_context, TContextDeleter>;

TContext OpenContext(int& result) {
    ca_context* context = nullptr;
    result = ca_context_create(&context);
    if (result != CA_SUCCESS)
        return {};
    TContext owned(context);
    ca_context_change_props(context, CA_PROP_APPLICATION_NAME, "Веларин", nullptr);
    result = ca_context_open(context);
    if (result != CA_SUCCESS)
        return {};
    return owned;
}

bool IsFileError(int result) {
    return result == CA_ERROR_NOTFOUND || result == CA_ERROR_CORRUPT || result == CA_ERROR_NOTSUPPORTED ||
           result == CA_ERROR_TOOBIG || result == CA_ERROR_ACCESS;
}

// libasound writes its errors to the terminal by default; a user cannot act on them there. They are
// collected for the player whose thread caused them and dropped everywhere else.
thread_local QStringList* AlsaLines = nullptr;

void CollectAlsaError(const char* file, int line, const char* function, int err, const char* fmt, ...) {
    if (!AlsaLines)
        return;
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    QString entry = QStringLiteral("ALSA lib %1:%2:(%3) %4")
                        .arg(QString::fromUtf8(file ? file : ""))
                        .arg(line)
                        .arg(QString::fromUtf8(function ? function : ""), QString::fromUtf8(text));
    if (err != 0)
        entry += QStringLiteral(": ") + QString::fromUtf8(snd_strerror(err));
    AlsaLines->append(entry);
}

void QuietAlsa() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&CollectAlsaError); });
}

// Collects what libasound reports on this thread while it lives.
class TAlsaLineScope {
public:
    explicit TAlsaLineScope(QStringList& lines) { AlsaLines = &lines; }
    ~TAlsaLineScope() { AlsaLines = nullptr; }
    TAlsaLineScope(const TAlsaLineScope&) = delete;
    TAlsaLineScope& operator=(const TAlsaLineScope&) = delete;
};
} // namespace

struct TSoundPlayer::TWorker {
    std::mutex Lock;
    std::condition_variable Wake;
    std::optional<QString> Pending; // only the latest request counts
    bool Stop = false;
    TDiagnosticHandler OnDiagnostic;
    TOutcomeHandler OnOutcome;
    bool Reported = false; // worker thread only
    std::thread Thread;

    TWorker(TDiagnosticHandler onDiagnostic, TOutcomeHandler onOutcome)
        : OnDiagnostic(std::move(onDiagnostic)), OnOutcome(std::move(onOutcome)), Thread([this] { Run(); }) {}
    ~TWorker() {
        {
            std::lock_guard guard(Lock);
            Stop = true;
        }
        Wake.notify_one();
        Thread.join();
    }

    void Run() {
        TContext context;
        for (;;) {
            QString fileName;
            {
                std::unique_lock guard(Lock);
                Wake.wait(guard, [this] { return Stop || Pending.has_value(); });
                if (Stop)
                    return;
                fileName = std::move(*Pending);
                Pending.reset();
            }
            // No default sound stands in for a missing file, and the sound server is not even asked.
            if (fileName.isEmpty() || !QFileInfo(fileName).isFile()) {
                Tell(fileName, TSoundOutcome::Skipped);
                continue;
            }
            const QByteArray file = QFile::encodeName(fileName);
            QStringList alsa;
            int result = CA_SUCCESS;
            {
                const TAlsaLineScope scope(alsa);
                if (!context)
                    context = OpenContext(result);
                if (context) {
                    ca_context_cancel(context.get(), SoundId);
                    result = ca_context_play(context.get(), SoundId, CA_PROP_MEDIA_FILENAME, file.constData(),
                                             nullptr);
                    // A lost server is found again at the next sound.
                    if (result != CA_SUCCESS && !IsFileError(result))
                        context.reset();
                }
            }
            // libcanberra turns a sound card that cannot be opened into "not found": the lines of
            // libasound tell what really happened.
            if (!alsa.isEmpty())
                Report(alsa.join(QStringLiteral("; ")));
            else if (result != CA_SUCCESS && !IsFileError(result))
                Report(QString::fromUtf8(ca_strerror(result)));
            Tell(fileName, result == CA_SUCCESS ? TSoundOutcome::Started : TSoundOutcome::Failed);
        }
    }

    void Tell(const QString& fileName, TSoundOutcome outcome) const {
        if (OnOutcome)
            OnOutcome(fileName, outcome);
    }

    // Once: a sound system that fails now fails the same way at every later sound.
    void Report(const QString& text) {
        if (Reported || !OnDiagnostic)
            return;
        Reported = true;
        OnDiagnostic(text);
    }
};

TSoundPlayer::TSoundPlayer(TDiagnosticHandler onDiagnostic, TOutcomeHandler onOutcome) {
    QuietAlsa();
    FWorker = std::make_unique<TWorker>(std::move(onDiagnostic), std::move(onOutcome));
}

TSoundPlayer::~TSoundPlayer() = default;

void TSoundPlayer::PlaySoundFile(const QString& fileName) {
    {
        std::lock_guard guard(FWorker->Lock);
        FWorker->Pending = fileName.isEmpty() ? QString() : QFileInfo(fileName).absoluteFilePath();
    }
    FWorker->Wake.notify_one();
}
