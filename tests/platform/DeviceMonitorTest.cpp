// Only a plugged-in token or card reader asks for the certificate again; the other events of the
// same plug-in and of other devices do not.

#include "platform/DeviceMonitor.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <iostream>

// Each row is delivered on its own to one monitor, and only an exact lowercase add of a usb_device
// may raise DeviceArrived, so interfaces, other subsystems, other actions, null fields and upper
// case all expect none.
TEST(DeviceMonitorTest, OnlyAnAddedUsbDeviceArrives) {
    struct Row {
        const char* action;
        const char* subsystem;
        const char* devType;
        bool arrives;
    } rows[] = {
        {"add", "usb", "usb_device", true},     {"remove", "usb", "usb_device", false},
        {"bind", "usb", "usb_device", false},   {"change", "usb", "usb_device", false},
        {"add", "usb", "usb_interface", false}, {"add", "usb", nullptr, false},
        {"add", "hidraw", nullptr, false},      {"add", "block", "partition", false},
        {"add", "net", nullptr, false},         {"add", nullptr, "usb_device", false},
        {nullptr, "usb", "usb_device", false},  {"ADD", "USB", "usb_device", false},
    };
    TDeviceMonitor monitor;
    QSignalSpy arrived(&monitor, &TDeviceMonitor::DeviceArrived);
    for (const Row& row : rows) {
        // Cleared for every row so the count covers this one delivery alone.
        arrived.clear();
        monitor.Deliver(row.action, row.subsystem, row.devType);
        // Null fields print as "(null)" because streaming a null char pointer is undefined.
        EXPECT_EQ(arrived.count(), row.arrives ? 1 : 0)
            << (row.action ? row.action : "(null)") << " " << (row.subsystem ? row.subsystem : "(null)")
            << " " << (row.devType ? row.devType : "(null)");
    }
}

TEST(DeviceMonitorTest, StartsAndStopsWithOrWithoutEventSource) {
    // Two monitors in turn, each destroyed before the next one is made.
    for (int i = 0; i < 2; ++i) {
        auto monitor = std::make_unique<TDeviceMonitor>();
        QSignalSpy arrived(monitor.get(), &TDeviceMonitor::DeviceArrived);
        QCoreApplication::processEvents();
        EXPECT_EQ(arrived.count(), 0) << "nothing was plugged in";
        // Whether an event source was found is only printed, so the test holds either way.
        std::cout << "device events " << (monitor->IsActive() ? "watched" : "not available") << "\n";
    }
}
