// Project properties (the group "Properties" of each project's settings file), the projects
// table and the detail panel.

#include "ui/mainwindow.h"

#include "ui_mainwindow.h"

#include "core/constants.h"
#include "core/paths.h"
#include "core/projectsettings.h"
#include "core/settingsedit.h"
#include "core/translator.h"
#include "model/omobject.h"
#include "services/zidozip.h"
#include "ui/columnfitter.h"
#include "ui/lineediticon.h"
#include "ui/logview.h"
#include "ui/modalbaseproperties.h"
#include "ui/unsavedsettings.h"
#include "ui/userstable.h"
#include "ui/widgethelpers.h"

#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

namespace {
// Carries each project's settings between its settings file, the in-memory copy projectProps, the
// projects table and the detail panel. Saving writes the file first, then projectProps, then reads
// back a part of the file to decide what the panel shows. In the table the plain project name sits
// in Qt::UserRole of column 3, and the row updates find their row by it, so the visible text may
// change freely. fillProjectsTable rebuilds the rows and picks the first one, after which its
// caller has to run showSelectedProject to bring the panels into line.
const QString propertiesGroup = QStringLiteral("Properties");

// Shorthand for the one translation call (QObject::tr would shadow a plain tr here).
QString ztr(const QString &text)
{
    return Translator::tr(text);
}

// Values for a project without a settings file, and the fallback wherever projectProps has no
// entry for a name.
dbOwn defaultProperties(const QString &name)
{
    dbOwn d;
    d.name = name;
    d.chat = true;
    d.inactivity = 60;
    d.usersObjId = -1;
    d.pageSize = 500;
    d.lastRelayIndex = 0;
    d.port = 0;
    return d;
}
} // namespace

// Falls back to the defaults when the folder is not found or holds no regular settings file. The
// number is not in the file, so callers that need it set it afterwards from projectProps or from
// their own count.
dbOwn MainWindow::readProperties(const QString &name) const
{
    dbOwn d = defaultProperties(name);
    const std::optional<QDir> dir = projectDir(name, false);
    if (!dir)
        return d;
    const QString file = dir->filePath(Const::iniFileName());
    if (!QFileInfo(file).isFile())
        return d;
    QSettings s(file, QSettings::IniFormat);
    s.beginGroup(propertiesGroup);
    d.type = ProjectSettings::intSetting(s, QStringLiteral("Type"), 0);
    d.pageSize = ProjectSettings::intSetting(s, QStringLiteral("PageSize"), 500);
    d.chat = s.value(QStringLiteral("Chat"), true).toBool();
    if (s.contains(QStringLiteral("Inactivity"))) {
        // toUShort gives 0 for text that is no number or does not fit 16 bits, and the bounds then
        // turn it into 1. So "900" becomes 720, while "abc" and "70000" both become 1. Without the
        // key the default of 60 stays.
        const uint minutes = s.value(QStringLiteral("Inactivity")).toString().toUShort(nullptr, 10);
        d.inactivity = quint16(qBound(1u, minutes, 720u));
    }
    d.usersObjId = ProjectSettings::intSetting(s, QStringLiteral("UsersObj"), -1);
    d.usersObjName = s.value(QStringLiteral("UsersObjName")).toString();
    d.login = s.value(QStringLiteral("Login")).toString();
    d.password = ProjectSettings::readPassword(s.value(QStringLiteral("Dw")).toByteArray());
    if (s.contains(QStringLiteral("SN")))
        d.storageName = s.value(QStringLiteral("SN")).toString();
    if (s.contains(QStringLiteral("PortM")))
        d.port = s.value(QStringLiteral("PortM")).toInt();
    d.lastRelayIndex = ProjectSettings::intSetting(s, QStringLiteral("LMI"), 0);
    s.endGroup();
    return d;
}

// Compares the file with the projectProps entry of the selected project, not with the argument, so
// the caller must have put the new values into projectProps first. Only the users object's id and
// the storage name are compared.
bool MainWindow::checkPropertiesWritten(const dbOwn &) const
{
    const std::optional<QDir> dir = projectDir(selectedProject, false);
    if (!dir)
        return false;
    const dbOwn stored = projectProps.value(selectedProject, defaultProperties(selectedProject));
    QSettings s(dir->filePath(Const::iniFileName()), QSettings::IniFormat);
    s.beginGroup(propertiesGroup);
    const int usersObj = ProjectSettings::intSetting(s, QStringLiteral("UsersObj"), -1);
    // Stays empty without the key, which matches a project kept on the local drive.
    QString storage;
    if (s.contains(QStringLiteral("SN")))
        storage = s.value(QStringLiteral("SN")).toString();
    return usersObj == stored.usersObjId && storage == stored.storageName;
}

// Slot for the dialog's SaveProperties. The project is the one selected now, whatever name the
// argument carries. It returns false when there is no valid target or the commit fails, and
// projectProps is then untouched. A read-back that differs is reported, but the result is still
// true, with the file's values taken over.
bool MainWindow::saveBaseProperties(dbOwn d)
{
    if (projectsDir.isEmpty() || !Paths::isPlainName(selectedProject))
        return false;
    // A folder gone meanwhile is told as the file that cannot be written, like any other.
    const QString file =
        QDir(QDir(projectsDir).filePath(selectedProject)).filePath(Const::iniFileName());
    // Null when the call does not come from the dialog's signal; the failure box then belongs to
    // the main window.
    auto *dialog = qobject_cast<modalBaseProperties *>(sender());
    {
        // Lives in a block of its own so that it is destroyed before checkPropertiesWritten opens
        // the same file.
        SettingsEdit edit(file);
        QSettings &s = edit.settings();
        s.beginGroup(propertiesGroup);
        // Type, PageSize and LMI are read by readProperties but not written here.
        s.setValue(QStringLiteral("Chat"), d.chat);
        s.setValue(QStringLiteral("Inactivity"), int(d.inactivity));
        s.setValue(QStringLiteral("SN"), d.storageName);
        s.setValue(QStringLiteral("UsersObj"), d.usersObjId);
        s.setValue(QStringLiteral("UsersObjName"), d.usersObjName);
        s.setValue(QStringLiteral("Login"), d.login);
        // Never in clear: the protected form of the project's password convention.
        s.setValue(QStringLiteral("Dw"), ProjectSettings::storedPassword(d.password));
        s.setValue(QStringLiteral("PortM"), d.port);
        s.endGroup();
        if (!edit.commit()) {
            // Not saved, nothing of it is in force: the panel keeps what the file says, and the
            // dialog stays open with the user's entries.
            UnsavedSettings::tell(edit.failure(), dialog ? static_cast<QWidget *>(dialog) : this);
            if (dialog)
                dialog->notSaved();
            return false;
        }
    }
    // Taken from the old entry, so this must come before the insert below replaces it.
    d.number = projectProps.value(selectedProject).number;
    d.name = selectedProject;
    // Has to precede the check, which reads the expected values from this entry.
    projectProps.insert(selectedProject, d);
    if (!checkPropertiesWritten(d)) {
        messageBox(ztr(QStringLiteral("Error writing to configuration file")), 0, this);
        // What another program wrote meanwhile is what holds: the panel shows the file.
        dbOwn stored = readProperties(selectedProject);
        stored.number = d.number;
        projectProps.insert(selectedProject, stored);
        d = stored;
    }

    // After a mismatch d holds what the file says, so the panel and projectProps agree in both
    // cases.
    ui->lineIdleTimeout->setText(QString::number(d.inactivity));
    showStorage(d.storageName);
    ui->lineUsersObject->setText(d.usersObjName);
    return true;
}

// An empty name stands for the local drive, shown as a translated text without an icon.
void MainWindow::showStorage(const QString &storageName)
{
    if (!storageName.isEmpty()) {
        storageEdit->setText(storageName);
        storageEdit->setIconFile(Icons::storage(storageByName(storageName).type));
    } else {
        storageEdit->setText(ztr(QStringLiteral("local drive")));
        storageEdit->setIconFile(QString());
    }
    // Wide enough for a short name, so that it is not cut off in a narrow window.
    const QMargins m = storageEdit->textMargins();
    // The text's width plus the left margin plus 16, but no more than 200. With a left margin of
    // 20, a text 90 pixels wide gives 126, and one 300 pixels wide stops at 200.
    storageEdit->setMinimumWidth(qMin(
        200, storageEdit->fontMetrics().horizontalAdvance(storageEdit->text()) + m.left() + 16));
    // setText leaves the cursor at the end, which would scroll a long name so that its beginning
    // is hidden.
    storageEdit->setCursorPosition(0);
}

// A running project's server keeps the properties it was started with until its next launch.
void MainWindow::btnEditClicked()
{
    if (selectedProject.isEmpty())
        return;
    const QList<omObject *> objects = projectObjects(selectedProject);
    auto *dialog = new modalBaseProperties(this, objects);
    // Read from the file again, not from projectProps, so that the dialog starts from what is
    // stored now. Only the number has to come from memory.
    dbOwn d = readProperties(selectedProject);
    d.number = projectProps.value(selectedProject).number;
    dialog->setProperties(d);
    // A connection by text is matched at run time: renaming the signal, the slot or dbOwn in one
    // place only still compiles, but saving would no longer reach saveBaseProperties.
    connect(dialog, SIGNAL(SaveProperties(dbOwn)), this, SLOT(saveBaseProperties(dbOwn)));
    dialog->execStyled();
    // projectObjects hands over ownership. The dialog was given these pointers, so they may go
    // only after execStyled has returned.
    qDeleteAll(objects);
}

QString MainWindow::readStructureText(const QString &name) const
{
    const std::optional<QDir> dir = projectDir(name, false);
    if (!dir)
        return QString();
    return zidoZip::readCompressedText(dir->filePath(QStringLiteral("Zodi6_0.rst")));
}

// The caller owns the returned objects and must delete them.
QList<omObject *> MainWindow::projectObjects(const QString &name) const
{
    QList<omObject *> objects;
    const QString text = readStructureText(name);
    if (text.isEmpty())
        return objects;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    // A missing key, a value of another kind or text that is not valid JSON turns into an empty
    // object or array at each step, so the result is an empty list and needs no separate check.
    const QJsonArray list =
        doc.object().value(QStringLiteral("OO")).toObject().value(QStringLiteral("OL")).toArray();
    for (const QJsonValue &v : list) {
        auto *o = new omObject(-1, QString(), -1);
        o->fromJson(v.toObject());
        objects.append(o);
    }
    return objects;
}

// Compares the stored name, not the cell's text, which markProjectRow may have extended, as in
// "name (folder gone)". Returns -1 when the project has no row, which callers must test.
int MainWindow::rowOf(const QString &name) const
{
    for (int r = 0; r < ui->tbl_Projects->rowCount(); ++r) {
        const QTableWidgetItem *item = ui->tbl_Projects->item(r, 3);
        if (item && item->data(Qt::UserRole).toString() == name)
            return r;
    }
    return -1;
}

// A status other than 0 has its own icon. Status 0 shows one only if the relays refused; otherwise
// the empty string means no icon.
QString MainWindow::hostIconOf(const ServerSnapshot &state)
{
    if (state.status != 0)
        return Icons::state(state.status);
    return state.relayRefused ? Icons::state(0) : QString();
}

// Builds one row per entry of projectList, in the order of its keys, and drops the contents of the
// users and log tables, which belonged to the former selection.
void MainWindow::fillProjectsTable()
{
    QTableWidget *t = ui->tbl_Projects;
    const QSignalBlocker block(t);
    t->clearContents();
    ui->tbl_Users->clearContents();
    ui->tbl_Users->setRowCount(0);
    ui->tbl_Log->clearContents();
    ui->tbl_Log->setRowCount(0);
    t->setRowCount(projectList.size());

    int row = 0;
    for (auto it = projectList.cbegin(); it != projectList.cend(); ++it, ++row) {
        const QString &name = it.key();
        auto *dbItem = new QTableWidgetItem;
        auto *hostItem = new QTableWidgetItem;
        auto *usersItem = new QTableWidgetItem;
        usersItem->setTextAlignment(Qt::AlignCenter);
        if (live.contains(name)) {
            const ServerSnapshot s = serverState(name);
            // A project enters live when its server is created and servers only once its database
            // has loaded. One found in live alone is therefore still loading and gets the
            // lightning icon.
            if (servers.contains(name)) {
                const QString dbIcon = s.dbLoaded ? QStringLiteral(":/ctrl/img/ctrl/ok.png")
                                                  : QStringLiteral(":/tool/img/tool/cancel.png");
                dbItem->setIcon(QIcon(dbIcon));
                dbItem->setData(Qt::UserRole, dbIcon);
                const QString hostIcon = hostIconOf(s);
                if (!hostIcon.isEmpty()) {
                    hostItem->setIcon(QIcon(hostIcon));
                    hostItem->setData(Qt::UserRole, hostIcon);
                }
            } else {
                dbItem->setIcon(QIcon(QStringLiteral(":/ctrl/img/ctrl/lightning.png")));
            }
            if (s.clients > 0)
                usersItem->setText(QString::number(s.clients));
        }
        auto *nameItem = new QTableWidgetItem(name);
        nameItem->setData(Qt::UserRole, name);
        t->setItem(row, 0, dbItem);
        t->setItem(row, 1, hostItem);
        t->setItem(row, 2, usersItem);
        t->setItem(row, 3, nameItem);
        // Must follow the placing of the name item: markProjectRow finds the row through it.
        if (!it.value() || folders.mark(name) != ServedFolders::Mark::None)
            markProjectRow(name);
    }
    // The table's signals are blocked while it refills: the caller shows the new selection in
    // every panel (showSelectedProject).
    selectedProject.clear();
    // With no rows selectedProject stays empty, which showSelectedProject takes as the order to
    // empty the panels.
    if (t->rowCount() > 0) {
        selectedProject = t->item(0, 3)->data(Qt::UserRole).toString();
        t->selectRow(0);
    }

    t->verticalHeader()->setDefaultSectionSize(WidgetHelpers::rowHeight());
    t->verticalHeader()->setMinimumSectionSize(1);
    WidgetHelpers::setFillerColumn(t);
    projectsFitter->fit();
}

// The two states are independent: a server with its database loaded but a status other than 1
// shows the base as connected and the host as disconnected, and its properties can still be
// edited.
void MainWindow::showProjectDetails()
{
    clearProjectDetails();
    ui->lineName->setText(selectedProject);
    const bool running = servers.contains(selectedProject);
    const ServerSnapshot s = serverState(selectedProject);
    const bool connected = running && s.status == 1;
    const bool loaded = running && s.dbLoaded;
    ui->btn_Edit->setEnabled(!connected);
    ui->lineHost->setText(connected ? ztr(QStringLiteral("connected"))
                                    : ztr(QStringLiteral("disconnected")));
    ui->lineBase->setText(loaded ? ztr(QStringLiteral("connected"))
                                 : ztr(QStringLiteral("disconnected")));
    ui->lineHost->setCursorPosition(0);
    ui->lineBase->setCursorPosition(0);

    // A project that could not be read may have no entry, and the panel then shows the defaults,
    // such as an idle timeout of 60.
    const dbOwn d = projectProps.value(selectedProject, defaultProperties(selectedProject));
    ui->lineIdleTimeout->setText(QString::number(d.inactivity));
    showStorage(d.storageName);
    ui->lineUsersObject->setText(d.usersObjName);
}

// clear wins over starting, and starting over dbLoaded. Only clear touches the host column as
// well; the other two change the database column alone.
void MainWindow::setProjectIcons(const QString &name, bool starting, bool clear, bool dbLoaded)
{
    const int row = rowOf(name);
    if (row < 0)
        return;
    QTableWidget *t = ui->tbl_Projects;
    // Creates a missing cell on demand, so the lines below need no null check. The table owns the
    // new item.
    auto itemAt = [t, row](int column) {
        QTableWidgetItem *item = t->item(row, column);
        if (!item) {
            item = new QTableWidgetItem;
            t->setItem(row, column, item);
        }
        return item;
    };
    if (clear) {
        for (int c : {0, 1}) {
            itemAt(c)->setIcon(QIcon());
            itemAt(c)->setData(Qt::UserRole, QVariant());
        }
    } else if (starting) {
        itemAt(0)->setIcon(QIcon(QStringLiteral(":/ctrl/img/ctrl/lightning.png")));
        itemAt(0)->setData(Qt::UserRole, QStringLiteral(":/ctrl/img/ctrl/lightning.png"));
        itemAt(0)->setToolTip(QString()); // a failure told before is no longer the state
    } else {
        const QString icon = dbLoaded ? QStringLiteral(":/ctrl/img/ctrl/ok.png")
                                      : QStringLiteral(":/tool/img/tool/cancel.png");
        itemAt(0)->setIcon(QIcon(icon));
        itemAt(0)->setData(Qt::UserRole, icon);
    }
}

// Brings the row's label, tooltip and database icon into line with projectList, projectProblems
// and the folder mark. Being unreadable takes precedence over a mark.
void MainWindow::markProjectRow(const QString &name)
{
    const int row = rowOf(name);
    if (row < 0)
        return;
    QTableWidget *t = ui->tbl_Projects;
    // A name that is not in projectList counts as readable.
    const bool unreadable = !projectList.value(name, true);
    const QString problem = projectProblems.value(name);
    if (QTableWidgetItem *nameItem = t->item(row, 3)) {
        // One step: a name holding "%1" is shown as it is.
        QString text = name;
        QString tip = problem;
        if (unreadable) {
            text = ztr(QStringLiteral("%1 (cannot be read)")).arg(name);
        } else if (folders.mark(name) == ServedFolders::Mark::Gone) {
            text = ztr(QStringLiteral("%1 (folder gone)")).arg(name);
            tip = folderMarkText(name);
        } else if (folders.mark(name) == ServedFolders::Mark::Replaced) {
            text = ztr(QStringLiteral("%1 (folder replaced)")).arg(name);
            tip = folderMarkText(name);
        }
        // Changes the visible text only; the plain name in Qt::UserRole stays, so rowOf still
        // finds the row.
        nameItem->setText(text);
        nameItem->setToolTip(tip);
    }
    // The icons of a served project are its server's.
    if (!unreadable && live.contains(name)) {
        // The label may have changed its width, so the columns are fitted even though the icons
        // are left alone.
        projectsFitter->fit();
        return;
    }
    QTableWidgetItem *dbItem = t->item(row, 0);
    if (!dbItem) {
        dbItem = new QTableWidgetItem;
        t->setItem(row, 0, dbItem);
    }
    // The empty icon matters too: it removes the cancel icon left from an earlier look once the
    // folder can be read again.
    const QString icon = unreadable ? QStringLiteral(":/tool/img/tool/cancel.png") : QString();
    dbItem->setIcon(icon.isEmpty() ? QIcon() : QIcon(icon));
    dbItem->setData(Qt::UserRole, icon.isEmpty() ? QVariant() : QVariant(icon));
    dbItem->setToolTip(problem);
    projectsFitter->fit();
}

// Shows the status and load state passed in, which may be ahead of the stored snapshot:
// stopDatabase passes 0 and false before the server is retired.
void MainWindow::updateThreadInfo(const QString &name, int status, bool dbLoaded)
{
    const int row = rowOf(name);
    if (row < 0)
        return;
    QTableWidget *t = ui->tbl_Projects;
    auto itemAt = [t, row](int column) {
        QTableWidgetItem *item = t->item(row, column);
        if (!item) {
            item = new QTableWidgetItem;
            t->setItem(row, column, item);
        }
        return item;
    };
    // A copy, so setting its status leaves the entry in live unchanged. The snapshot adds only
    // whether the relays refused, which decides the icon at status 0.
    ServerSnapshot s = serverState(name);
    s.status = status;
    const QString hostIcon = hostIconOf(s);
    itemAt(1)->setIcon(hostIcon.isEmpty() ? QIcon() : QIcon(hostIcon));
    itemAt(1)->setData(Qt::UserRole, hostIcon);
    const QString dbIcon = dbLoaded ? QStringLiteral(":/ctrl/img/ctrl/ok.png")
                                    : QStringLiteral(":/tool/img/tool/cancel.png");
    itemAt(0)->setIcon(QIcon(dbIcon));
    itemAt(0)->setData(Qt::UserRole, dbIcon);
}

void MainWindow::setProjectUserCount(const QString &name, int count)
{
    const int row = rowOf(name);
    if (row < 0)
        return;
    QTableWidgetItem *item = ui->tbl_Projects->item(row, 2);
    if (!item) {
        item = new QTableWidgetItem;
        item->setTextAlignment(Qt::AlignCenter);
        ui->tbl_Projects->setItem(row, 2, item);
    }
    // No clients is shown as an empty cell rather than 0, as fillProjectsTable does.
    item->setText(count == 0 ? QString() : QString::number(count));
}

// The row of the first selected cell decides. The name comes from Qt::UserRole, so a marked row
// still gives the plain project name.
QString MainWindow::selectedRowProject() const
{
    const QList<QTableWidgetItem *> selected = ui->tbl_Projects->selectedItems();
    if (selected.isEmpty())
        return QString();
    const QTableWidgetItem *nameItem = ui->tbl_Projects->item(selected.first()->row(), 3);
    return nameItem ? nameItem->data(Qt::UserRole).toString() : QString();
}

void MainWindow::basesSelectionChanged()
{
    if (ui->tbl_Projects->selectedItems().isEmpty()) {
        // Only the detail panel is emptied; selectedProject keeps its value.
        clearProjectDetails();
        return;
    }
    selectedProject = selectedRowProject();
    showSelectedProject();
}

// Refreshes every panel from selectedProject, so that must be set first. The details come from
// projectProps, so a scan has to fill it before calling this.
void MainWindow::showSelectedProject()
{
    if (selectedProject.isEmpty()) {
        // No row left: every panel empty, none of them showing a project that has gone.
        clearProjectDetails();
        usersView->clear();
        logsView->refresh(QString(), nullptr);
        showMonitorRecords();
        return;
    }
    showProjectDetails();
    updateClients(selectedProject);
    refreshLog();
    showMonitorRecords();
}
