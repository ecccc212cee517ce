#pragma once
// Turns the signals that end the desktop session for the agent (SIGTERM from the session, SIGINT from
// Ctrl+C, SIGHUP from a closing terminal) into a call on the UI thread, so that each exits cleanly.

#include <QObject>
#include <csignal>
#include <functional>
#include <vector>

class QSocketNotifier;

class TTermSignalWatcher : public QObject {
    Q_OBJECT
public:
    explicit TTermSignalWatcher(std::function<void()> onTerm, QObject* parent = nullptr);
    // Gives the signals back to what handled them before.
    ~TTermSignalWatcher() override;

private:
    void Drain();
    std::function<void()> FOnTerm;
    QSocketNotifier* FNotifier = nullptr;
    std::vector<std::pair<int, struct sigaction>> FPrevious;
};
