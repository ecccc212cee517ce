#pragma once
// The event sound: a WAV file played through the desktop's sound server (libcanberra).

#include <QString>
#include <functional>
#include <memory>

// What became of one request to play a sound.
enum class TSoundOutcome {
    Skipped, // no such file: nothing plays, nothing is reported
    Started, // the sound server took the file
    Failed,  // the sound system could not play it
};

// Plays sound files without ever blocking the caller: the look at the file, the connection to the sound
// server and the start of playback happen on a thread of the player's own. A new sound replaces one
// still playing.
class TSoundPlayer {
public:
    // Called at most once per player, on the player's thread, with what the sound system reported
    // about the first sound that could not be played (its own diagnostics included, which never
    // reach the terminal).
    using TDiagnosticHandler = std::function<void(const QString& text)>;
    // Called on the player's thread for every request it took up, with the file's absolute name; a
    // request replaced by a newer one before the player got to it is not told.
    using TOutcomeHandler = std::function<void(const QString& fileName, TSoundOutcome outcome)>;

    explicit TSoundPlayer(TDiagnosticHandler onDiagnostic = {}, TOutcomeHandler onOutcome = {});
    // Stops what still plays and ends the player's thread.
    ~TSoundPlayer();
    TSoundPlayer(const TSoundPlayer&) = delete;
    TSoundPlayer& operator=(const TSoundPlayer&) = delete;

    // Starts playing the file and returns at once. A missing file, a file the server cannot play and
    // a missing sound server all play nothing; there is no fallback sound. Only a failure of the sound
    // system itself goes to the diagnostic handler.
    void PlaySoundFile(const QString& fileName);

private:
    struct TWorker;
    std::unique_ptr<TWorker> FWorker;
};
