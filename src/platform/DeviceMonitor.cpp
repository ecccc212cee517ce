#include "platform/DeviceMonitor.h"

#include <QLoggingCategory>
#include <QSocketNotifier>
#include <cstring>
#include <libudev.h>

namespace {
Q_LOGGING_CATEGORY(lcDevices, "ordvik.devices")

// Tokens and card readers are USB devices; their interfaces and everything else are not watched.
constexpr const char* WatchedSubsystem = "usb";
constexpr const char* WatchedDevType = "usb_device";

bool Is(const char* value, const char* expected) {
    return value && std::strcmp(value, expected) == 0;
}
} // namespace

TDeviceMonitor::TDeviceMonitor(QObject* parent) : QObject(parent) {
    FUdev = udev_new();
    if (FUdev)
        FMonitor = udev_monitor_new_from_netlink(FUdev, "udev");
    // The kernel-side filter only spares wake-ups; Deliver still decides.
    if (FMonitor)
        udev_monitor_filter_add_match_subsystem_devtype(FMonitor, WatchedSubsystem, WatchedDevType);
    if (!FMonitor || udev_monitor_enable_receiving(FMonitor) < 0) {
        qCInfo(lcDevices,
               "Device events are not available; plugging in a token will not retry the certificate");
        return;
    }
    const int fd = udev_monitor_get_fd(FMonitor);
    if (fd < 0)
        return;
    FNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, &TDeviceMonitor::ReadEvents);
}

TDeviceMonitor::~TDeviceMonitor() {
    delete FNotifier;
    if (FMonitor)
        udev_monitor_unref(FMonitor);
    if (FUdev)
        udev_unref(FUdev);
}

void TDeviceMonitor::Deliver(const char* action, const char* subsystem, const char* devType) {
    if (Is(action, "add") && Is(subsystem, WatchedSubsystem) && Is(devType, WatchedDevType))
        emit DeviceArrived();
}

void TDeviceMonitor::ReadEvents() {
    // The socket is non-blocking: drain every queued event.
    while (udev_device* device = udev_monitor_receive_device(FMonitor)) {
        // The fields belong to the device: read them before it is released.
        const QByteArray action(udev_device_get_action(device));
        const QByteArray subsystem(udev_device_get_subsystem(device));
        const QByteArray devType(udev_device_get_devtype(device));
        udev_device_unref(device);
        Deliver(action.constData(), subsystem.constData(), devType.constData());
    }
}
