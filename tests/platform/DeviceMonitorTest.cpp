// The device monitor starts and stops cleanly whether or not this machine delivers udev events.

#include "platform/DeviceMonitor.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>

TEST(DeviceMonitorTest, StartsAndStopsWithOrWithoutEventSource) {
    for (int i = 0; i < 2; ++i) {
        auto monitor = std::make_unique<TDeviceMonitor>();
        QSignalSpy arrived(monitor.get(), &TDeviceMonitor::DeviceArrived);
        QCoreApplication::processEvents();
        EXPECT_TRUE(arrived.isValid());
        std::cout << "device events " << (monitor->IsActive() ? "watched" : "not available") << "\n";
    }
}
