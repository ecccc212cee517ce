#pragma once
// Turns SIGTERM into a call on the UI thread, so the desktop's end of a session exits cleanly.

#include <QObject>
#include <functional>

class QSocketNotifier;

class TTermSignalWatcher : public QObject {
    Q_OBJECT
public:
    explicit TTermSignalWatcher(std::function<void()> onTerm, QObject* parent = nullptr);
    ~TTermSignalWatcher() override;

private:
    void Drain();
    std::function<void()> FOnTerm;
    QSocketNotifier* FNotifier = nullptr;
};
