#pragma once
// Tells the UI thread when a device was plugged in (a token or a card reader, say).

#include <QObject>

struct udev;
struct udev_monitor;
class QSocketNotifier;

class TDeviceMonitor : public QObject {
    Q_OBJECT
public:
    // Starts watching at once. Without a udev event source (containers) it logs once and stays idle.
    explicit TDeviceMonitor(QObject* parent = nullptr);
    ~TDeviceMonitor() override;

    bool IsActive() const { return FNotifier != nullptr; }

    // One udev event (null fields count as empty): DeviceArrived follows only for an added device of
    // a watched kind, so the interfaces, nodes and network links of one plug-in ask once.
    void Deliver(const char* action, const char* subsystem, const char* devType);

signals:
    void DeviceArrived();

private:
    void ReadEvents();

    udev* FUdev = nullptr;
    udev_monitor* FMonitor = nullptr;
    QSocketNotifier* FNotifier = nullptr;
};
