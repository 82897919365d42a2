#pragma once

// Qt SQL driver plug-in that creates SQLiteCipherDriver for the driver name "KSQLITE".

#include <QSqlDriverPlugin>
#include <QStringList>

class SQLiteDriverPlugin : public QSqlDriverPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QSqlDriverFactoryInterface" FILE
                          "sqlitedriverplugin.json")

public:
    SQLiteDriverPlugin() = default;
    ~SQLiteDriverPlugin() override = default;

    // A new driver without parent for "KSQLITE" (exactly); null for any other name.
    QSqlDriver *create(const QString &name) override;
    QStringList keys() const;
};
