// A platform plugin under the key "loadmark" that only leaves its load mark (LoadMark.cpp).

#include <QObject>
#include <QtPlugin>

class TPlatformLoadMark : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3" FILE
                          "LoadMark.json")
};

#include "PlatformLoadMark.moc"
