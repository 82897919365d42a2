#pragma once

#include "server/serverstate.h"
#include "ui/windowlocale.h"

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

class ColumnFitter;
class QAbstractButton;
class QTabWidget;
class QTableWidget;
class QTableWidgetItem;

// The "Users" tab: the clients of the selected project's running server, one row each, built
// from the server's snapshot (never from the server itself), newest connection first.
//
// Columns: 0 internet flag (icon), 1 device, 2 name, 3 address, 4 connection time, 5 version,
// 6 "ping/send" of datagram clients (none for TCP clients), 7 filler. Every filled cell holds
// the client id under Qt::UserRole; column 0 also holds the internet flag (InternetRole), so a
// client is told apart from a LAN client of the same id even without the icon's resource.
// Column 4 sorts by the connection time itself (TimeRole), whatever the date format shows.
// The columns fit the table's width (ColumnFitter), column 0 at its fixed icon width.
class UsersTable : public QObject
{
    Q_OBJECT
public:
    enum Role { ClientIdRole = Qt::UserRole, InternetRole = Qt::UserRole + 1, TimeRole };

    UsersTable(QTableWidget *table, QTabWidget *tabs, int tabIndex,
               const QList<QAbstractButton *> &buttons, QObject *parent = nullptr);

    // The locale of column 4: the window's date and " hh:mm" (ui/windowlocale.h).
    void setLocale(const WindowLocale &locale) { times = locale; }

    // Rebuilds the table, the tab text and the buttons from a running server's snapshot.
    void show(const ServerState &state);
    // No running server: empty table, plain tab text, buttons off.
    void clear();
    // Rewrites the ping/send cell of one datagram client after the server changed its values;
    // nothing in TCP mode or for a client without that cell.
    void updateOne(bool datagramMode, quint8 clientId, bool internet, quint8 sendInterval,
                   quint8 pingTime);

    // The clients of the selected rows (client id, internet flag).
    QList<QPair<quint8, bool>> selectedClients() const;
    // Every client of the snapshot: the internet ones first, then the LAN ones.
    static QList<QPair<quint8, bool>> allClients(const ServerState &state);

    // A usual client, as the table is sized for when the window opens: a LAN client of the
    // datagram listener on a computer with a name of a usual length.
    static ClientState usualClient();
    // The viewport width that shows the headers and a row of the usual client whole.
    int usualWidth() const;
    ColumnFitter *columnFitter() const { return fitter; }

private:
    void setTitle(int count);
    // The cells of a client's row, item k for column k; none for the ping/send of a TCP client.
    QList<QTableWidgetItem *> rowItems(const ClientState &c) const;

    QTableWidget *table;
    QTabWidget *tabs;
    int tabIndex;
    QList<QAbstractButton *> buttons;
    ColumnFitter *fitter;
    WindowLocale times;
};
