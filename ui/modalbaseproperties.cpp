/*
 * Edits a copy of a project's properties and hands the result back by signal. The constructor
 * prepares the form and its connections, setProperties() loads the values, and save() builds a new
 * dbOwn from the controls. Two slots keep dependent controls in step: usersObjChanged() for the
 * login fields and portTypeChanged() for the port. The receiver answers SaveProperties by calling
 * notSaved() or not, and save() reads that answer from the refused flag as soon as the signal
 * returns.
 */
#include "ui/modalbaseproperties.h"

#include "ui_modalbaseproperties.h"

#include "core/constants.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "model/omfield.h"
#include "model/omobject.h"
#include "model/omstringfield.h"
#include "ui/dialogicons.h"
#include "ui/mainwindow.h"
#include "ui/widgethelpers.h"

#include <QKeySequence>

namespace {
QString ztr(const QString &text)
{
    return Translator::tr(text);
}

// A null field, another type number and a failed cast all give false, so callers can pass list
// entries without checking them first.
bool isStringOfSub(const omField *field, int sub)
{
    if (!field || field->t != 1)
        return false;
    const auto *s = dynamic_cast<const omStringField *>(field);
    return s && s->sub == sub;
}
} // namespace

modalBaseProperties::modalBaseProperties(QWidget *mainWindow, const QList<omObject *> &objectList)
    : sizeSavingDialog(mainWindow)
    , ui(new Ui::modalBaseProperties)
{
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    setMainWindow(mainWindow);
    restoreSize(MainWindow::iniFilePath(), PresetMainWindow);
    objects = objectList;

    setWindowTitle(ztr(windowTitle()));
    for (int i = 0; i < ui->tabWidget->count(); ++i)
        ui->tabWidget->setTabText(i, ztr(ui->tabWidget->tabText(i)));
    for (QLabel *label : findChildren<QLabel *>()) {
        if (!label->text().isEmpty())
            label->setText(ztr(label->text()));
    }
    for (QAbstractButton *button : findChildren<QAbstractButton *>()) {
        if (!button->text().isEmpty())
            button->setText(ztr(button->text()));
    }
    ui->labelClientInactivity->setToolTip(ztr(ui->labelClientInactivity->toolTip()));
    // Set after the label loop, which would otherwise look this already translated text up a
    // second time.
    ui->labelUsersHint->setText(ztr(usersObjectRule()));

    ui->labelChat->hide();
    ui->frameChat->hide();
    // removeTab() takes the page out of the tab bar without deleting it, so setProperties() and
    // save() can still use its controls.
    ui->tabWidget->removeTab(ui->tabWidget->indexOf(ui->tab_Connection));
    ui->tabWidget->setCurrentIndex(0);
    if (const usefulFunctions *uf = usefulFunctions::instance())
        ui->tabWidget->setIconSize(uf->iconSize);
    ui->editName->setFocus();

    // Row 0 carries no user data: save() reads an invalid variant from it and stores an empty
    // storage name. The rows after it carry the storage's name as data.
    ui->boxFileStorage->addItem(ztr(QStringLiteral("local drive")));
    if (auto *window = qobject_cast<MainWindow *>(mainWindow)) {
        for (const fileStorage &s : qAsConst(window->settings.storages))
            ui->boxFileStorage->addItem(QIcon(Icons::storage(s.type)), s.name, s.name);
    }

    setButtonIcon(ui->ctrl_Save, QStringLiteral(":/ctrl/img/ctrl/ok.png"));
    setButtonIcon(ui->ctrl_Cancel, QStringLiteral(":/tool/img/tool/cancel.png"));
    WidgetHelpers::applyToolButtonStyle({ui->ctrl_Save, ui->ctrl_Cancel}, true);

    // Connected before setProperties() fills the box, so selecting the stored object there also
    // updates the hint and the login fields.
    connect(ui->boxObjUsers, SIGNAL(currentIndexChanged(int)), this, SLOT(usersObjChanged(int)));
    connect(ui->radio_PortRandom, SIGNAL(clicked()), this, SLOT(portTypeChanged()));
    connect(ui->radio_PortFixed, SIGNAL(clicked()), this, SLOT(portTypeChanged()));
    // Qt tells the keypad's Enter from the main Return key, so each needs its own shortcut.
    WidgetHelpers::addShortcut(ui->ctrl_Save, QKeySequence(Qt::Key_Enter));
    WidgetHelpers::addShortcut(ui->ctrl_Save, QKeySequence(Qt::Key_Return));
    ui->ctrl_Save->setShortcut(QKeySequence::Save);
    connect(ui->ctrl_Save, SIGNAL(clicked()), this, SLOT(save()));
    connect(ui->ctrl_Cancel, SIGNAL(clicked()), this, SLOT(reject()));
}

modalBaseProperties::~modalBaseProperties()
{
    delete ui;
}

bool modalBaseProperties::qualifiesAsUsersObject(const omObject *o)
{
    if (!o || o->id == 0 || o->t == 2 || o->fields.isEmpty())
        return false;
    // The position counts for the login field, which must come first; the password field may stand
    // anywhere in the list.
    if (!isStringOfSub(o->fields.first(), 1))
        return false;
    for (const omField *f : o->fields) {
        if (isStringOfSub(f, 6))
            return true;
    }
    return false;
}

QString modalBaseProperties::usersObjectRule()
{
    return QStringLiteral("An object that is not a link object, whose first field is a String "
                          "field of subtype 1, plain text (the login), and that has a String "
                          "field of subtype 6, password (the password).");
}

// Unlike qualifiesAsUsersObject(), this does not check the name field's type: it names whatever
// field comes first once type 20 is left out.
QString modalBaseProperties::usersObjectHint(const omObject *o)
{
    const QList<omField *> fields = omObject::getFieldsExceptType(o, 20);
    if (fields.isEmpty())
        return ztr(QStringLiteral("Inappropriate object"));
    QString hint = ztr(QStringLiteral("Name field: <i>%1</i>")).arg(fields.first()->n);
    for (const omField *f : fields) {
        if (isStringOfSub(f, 6)) {
            hint +=
                QStringLiteral(", ") + ztr(QStringLiteral("password field: <i>%1</i>")).arg(f->n);
            break;
        }
    }
    return hint + QLatin1Char('.');
}

const omObject *modalBaseProperties::objectById(int id) const
{
    for (const omObject *o : objects) {
        if (o && o->id == id)
            return o;
    }
    return nullptr;
}

void modalBaseProperties::setUsersControlsEnabled(bool on)
{
    for (QWidget *w :
         {static_cast<QWidget *>(ui->labelConnServer), static_cast<QWidget *>(ui->labelLogin),
          static_cast<QWidget *>(ui->labelPass), static_cast<QWidget *>(ui->editLogin),
          static_cast<QWidget *>(ui->editPass)})
        w->setEnabled(on);
}

void modalBaseProperties::setProperties(const dbOwn &d)
{
    ui->editName->setText(d.name);
    ui->spinClientInactivity->setValue(d.inactivity);
    loadedInactivity = d.inactivity;
    // Read back from the spin box because setValue() clamps to the field's range. With 5 to 300, a
    // stored 400 gives loadedInactivity 400 and shownInactivity 300, and save() compares against
    // the latter.
    shownInactivity = ui->spinClientInactivity->value();
    ui->radio_ChatOn->setChecked(d.chat);
    ui->radio_ChatOff->setChecked(!d.chat);

    const int storage = ui->boxFileStorage->findData(d.storageName, Qt::UserRole,
                                                     Qt::MatchExactly | Qt::MatchCaseSensitive);
    // A miss (-1) falls back to row 0, the local drive.
    ui->boxFileStorage->setCurrentIndex(storage > 0 ? storage : 0);

    // The blank row stands for no users object. Its -1 is a valid int, so usersObjChanged() gets
    // as far as the lookup.
    ui->boxObjUsers->addItem(QString(), -1);
    for (const omObject *o : qAsConst(objects)) {
        if (qualifiesAsUsersObject(o))
            ui->boxObjUsers->addItem(o->n, o->id);
    }
    // An id that is missing or no longer qualifies is not in the box; the selection then stays
    // where it was.
    const int users = ui->boxObjUsers->findData(d.usersObjId);
    if (users >= 0)
        ui->boxObjUsers->setCurrentIndex(users);

    ui->editLogin->setText(d.login);
    ui->editPass->setText(d.password);

    ui->radio_PortRandom->setChecked(d.port == 0);
    ui->radio_PortFixed->setChecked(d.port != 0);
    // Called by hand because setChecked() does not emit clicked(). It must come before the port is
    // set, since it writes a default: for a stored 5000 the field goes to 3310 here and to 5000 on
    // the next line.
    portTypeChanged();
    ui->spinPortValue->setValue(d.port);
}

void modalBaseProperties::usersObjChanged(int idx)
{
    ui->labelObjUsersHint->clear();
    bool isInt = false;
    const int id = ui->boxObjUsers->itemData(idx).toInt(&isInt);
    // An index of -1, or a row without data, gives an invalid variant that does not convert to a
    // number.
    if (!isInt) {
        setUsersControlsEnabled(false);
        return;
    }
    const omObject *o = objectById(id);
    if (!o) {
        ui->labelObjUsersHint->setText(ztr(QStringLiteral("Object not found")));
        setUsersControlsEnabled(false);
        return;
    }
    // The same test by which usersObjectHint() reports an inappropriate object, so the hint and
    // the enabled state agree.
    const bool appropriate = !omObject::getFieldsExceptType(o, 20).isEmpty();
    ui->labelObjUsersHint->setText(usersObjectHint(o));
    setUsersControlsEnabled(appropriate);
}

void modalBaseProperties::portTypeChanged()
{
    const bool fixed = ui->radio_PortFixed->isChecked();
    ui->labelPortValue->setEnabled(fixed);
    ui->spinPortValue->setEnabled(fixed);
    // The minimum moves before the value: with it still at 1, setting 0 would be raised to 1.
    ui->spinPortValue->setMinimum(fixed ? 1 : 0);
    ui->spinPortValue->setValue(fixed ? 3310 : 0);
}

void modalBaseProperties::save()
{
    dbOwn d;
    d.chat = ui->radio_ChatOn->isChecked();
    const int inactivity = ui->spinClientInactivity->value();
    // An untouched field returns the stored number, not the clamped one: 400 shown as 300 is saved
    // as 400, while an edit to 120 is saved as 120.
    d.inactivity = inactivity == shownInactivity ? loadedInactivity : quint16(inactivity);
    d.storageName = ui->boxFileStorage->currentData().toString();

    // Stays -1, with the name left at its default, unless the selected id belongs to an object in
    // the list.
    d.usersObjId = -1;
    bool isInt = false;
    const int id = ui->boxObjUsers->currentData().toInt(&isInt);
    if (isInt) {
        if (const omObject *o = objectById(id)) {
            d.usersObjId = id;
            d.usersObjName = o->n;
        }
    }
    d.login = ui->editLogin->text().trimmed();
    d.password = ui->editPass->text().trimmed();
    d.port = ui->radio_PortFixed->isChecked() ? ui->spinPortValue->value() : 0;

    // The receiver writes the properties while the dialog is still open: one the file does not
    // take is refused (notSaved), and the dialog stays with the user's entries.
    refused = false;
    // The answer counts only if the receiver runs inside this emit, as with a direct connection; a
    // queued one would call notSaved() after refused has been tested.
    emit SaveProperties(d);
    if (refused)
        return;
    accept();
}

void modalBaseProperties::notSaved()
{
    refused = true;
}
