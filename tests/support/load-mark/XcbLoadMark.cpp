// A platform plugin under the key "xcb", the platform of the desktop tests, that only leaves its load
// mark (LoadMark.cpp): what a folder of plugins named by a stray qt.conf would hold.

#include <QObject>
#include <QtPlugin>

class TXcbLoadMark : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3" FILE
                          "XcbLoadMark.json")
};

#include "XcbLoadMark.moc"
