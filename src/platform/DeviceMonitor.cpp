#include "platform/DeviceMonitor.h"

#include <QLoggingCategory>
#include <QSocketNotifier>
#include <cstring>
#include <libudev.h>

namespace {
Q_LOGGING_CATEGORY(lcDevices, "ordvik.devices")
}

TDeviceMonitor::TDeviceMonitor(QObject* parent) : QObject(parent) {
    FUdev = udev_new();
    if (FUdev)
        FMonitor = udev_monitor_new_from_netlink(FUdev, "udev");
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

void TDeviceMonitor::ReadEvents() {
    // The socket is non-blocking: drain every queued event, one signal per added device.
    while (udev_device* device = udev_monitor_receive_device(FMonitor)) {
        const char* action = udev_device_get_action(device);
        const bool added = action && std::strcmp(action, "add") == 0;
        udev_device_unref(device);
        if (added)
            emit DeviceArrived();
    }
}
