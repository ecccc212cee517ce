// A generic plugin under the key "loadmark" that only leaves its load mark (LoadMark.cpp).

#include <QGenericPlugin>

class TGenericLoadMark : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "LoadMark.json")
public:
    QObject* create(const QString&, const QString&) override { return nullptr; }
};

#include "GenericLoadMark.moc"
