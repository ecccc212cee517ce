#include "platform/Sound.h"

#include <QFile>
#include <QFileInfo>
#include <canberra.h>
#include <condition_variable>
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

TContext OpenContext() {
    ca_context* context = nullptr;
    if (ca_context_create(&context) != CA_SUCCESS)
        return {};
    TContext owned(context);
    ca_context_change_props(context, CA_PROP_APPLICATION_NAME, "Веларин", nullptr);
    if (ca_context_open(context) != CA_SUCCESS)
        return {};
    return owned;
}

bool IsFileError(int result) {
    return result == CA_ERROR_NOTFOUND || result == CA_ERROR_CORRUPT || result == CA_ERROR_NOTSUPPORTED ||
           result == CA_ERROR_TOOBIG || result == CA_ERROR_ACCESS;
}
} // namespace

struct TSoundPlayer::TWorker {
    std::mutex Lock;
    std::condition_variable Wake;
    std::optional<QByteArray> Pending; // only the latest request counts
    bool Stop = false;
    std::thread Thread;

    TWorker() : Thread([this] { Run(); }) {}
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
            QByteArray file;
            {
                std::unique_lock guard(Lock);
                Wake.wait(guard, [this] { return Stop || Pending.has_value(); });
                if (Stop)
                    return;
                file = std::move(*Pending);
                Pending.reset();
            }
            if (!context)
                context = OpenContext();
            if (!context)
                continue; // no sound server now; the next sound tries again
            ca_context_cancel(context.get(), SoundId);
            const int result =
                ca_context_play(context.get(), SoundId, CA_PROP_MEDIA_FILENAME, file.constData(), nullptr);
            // A lost server is found again at the next sound.
            if (result != CA_SUCCESS && !IsFileError(result))
                context.reset();
        }
    }
};

TSoundPlayer::TSoundPlayer() : FWorker(std::make_unique<TWorker>()) {}

TSoundPlayer::~TSoundPlayer() = default;

void TSoundPlayer::PlaySoundFile(const QString& fileName) {
    if (!QFileInfo(fileName).isFile())
        return;
    {
        std::lock_guard guard(FWorker->Lock);
        FWorker->Pending = QFile::encodeName(QFileInfo(fileName).absoluteFilePath());
    }
    FWorker->Wake.notify_one();
}
