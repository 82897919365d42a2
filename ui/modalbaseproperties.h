#pragma once

#include "core/types.h"
#include "ui/sizesavingdialog.h"

#include <QList>
#include <QString>

class omObject;

namespace Ui {
class modalBaseProperties;
}

// A project's properties behind the Edit button: the file storage handed to clients, the
// clients' inactivity timeout, the users object and the login and password of the connection
// to the server project. Save emits SaveProperties with a dbOwn that carries only the edited
// members (chat, inactivity, storage name, users object id and name, login, password, port);
// the main window writes them into the project's settings file, while the dialog is still
// open, and calls notSaved() when the file does not take them: the dialog then stays open with
// the user's entries, to be saved again or cancelled; else it closes. Cancel emits nothing.
//
// State: `objects` is a copy of the caller's list of the project's objects; the caller keeps
// them alive while the dialog runs. The chat row and the Connection tab are never shown; their
// controls still carry the loaded chat flag and port through to Save. The inactivity field
// offers 5..300 minutes; a stored value outside that range (the settings file allows 1..720)
// is saved back unchanged unless the user edits the field.
class modalBaseProperties : public sizeSavingDialog
{
    Q_OBJECT
public:
    modalBaseProperties(QWidget *mainWindow, const QList<omObject *> &objects);
    ~modalBaseProperties() override;

    // Fills the form; called once, after construction and before the dialog runs.
    void setProperties(const dbOwn &d);

    // Whether an object may be the users object: id not 0, not a link object, a first field
    // of type String with sub 1 (the server's login field), and a String field with sub 6 (the
    // first such is the server's password field); the server refuses every login where either
    // field is missing.
    static bool qualifiesAsUsersObject(const omObject *object);
    // That rule as the Authorization tab's hint states it (untranslated; the README's
    // properties paragraph quotes it).
    static QString usersObjectRule();
    // The hint for an object: its name field, and its first sub-6 String field when it has
    // one; "Inappropriate object" without fields other than labels.
    static QString usersObjectHint(const omObject *object);

signals:
    void SaveProperties(dbOwn saveDb);

public slots:
    void usersObjChanged(int idx);
    void portTypeChanged();
    void save();
    // Called by the receiver of SaveProperties when the properties were not saved.
    void notSaved();

private:
    const omObject *objectById(int id) const;
    void setUsersControlsEnabled(bool on);

    Ui::modalBaseProperties *ui = nullptr;
    QList<omObject *> objects;
    quint16 loadedInactivity = 60; // as stored; kept when the field is left as shown
    int shownInactivity = 60;      // the field's value after loading
    bool refused = false;          // the last Save was not saved (notSaved)
};
