#pragma once
// The event sound: a WAV file played through the desktop's sound server (libcanberra).

#include <QString>
#include <memory>

// Plays sound files without ever blocking the caller: the connection to the sound server and the
// start of playback happen on a thread of the player's own. A new sound replaces one still playing.
class TSoundPlayer {
public:
    TSoundPlayer();
    // Stops what still plays and ends the player's thread.
    ~TSoundPlayer();
    TSoundPlayer(const TSoundPlayer&) = delete;
    TSoundPlayer& operator=(const TSoundPlayer&) = delete;

    // Starts playing the file and returns at once. A missing file, a file the server cannot play and
    // a missing sound server all play nothing and are not reported; there is no fallback sound.
    void PlaySoundFile(const QString& fileName);

private:
    struct TWorker;
    std::unique_ptr<TWorker> FWorker;
};
