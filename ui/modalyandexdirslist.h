#pragma once

#include "ui/sizesavingdialog.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

class QListWidgetItem;
class QTimer;
class Yandex;
class panelProgress;

namespace Ui {
class modalYandexDirsList;
}

// Picks the work folder of a cloud file storage: lists the disk's folders over WebDAV, walks
// down on a double click and up through "..", and sends the chosen path with SelectDir.
//
// States:
//   Listing  the overlay covers the dialog, its size is frozen, one listing is out and its
//            10 s timer runs. Entered at construction and by a double click (listFolder).
//   Idle     overlay hidden, timer stopped. Entered by a reply (yandexReady) or the time-out.
// Transitions: a 2xx reply to the listing asked last fills the list and makes `folderStack`
// the folders of that listing; any other reply (an HTTP error, 3xx and 429 come empty, no
// answer at all is status 0) and the time-out show a message and leave the list and the
// stack as they were, so a later Select names the folder that is shown. A reply to an older
// listing (one that timed out before a newer one was asked) is dropped.
// Invariants (checkState): `atRoot` is exactly "the stack is empty"; the timer runs only while
// Listing; the overlay shows exactly while Listing.
// Closing the dialog stops the client reporting; what is still out is dropped with it.
class modalYandexDirsList : public sizeSavingDialog
{
    Q_OBJECT
public:
    modalYandexDirsList(QWidget *mainWindow, const QString &login, const QString &password);
    ~modalYandexDirsList() override;

    // The folder names of the current folder, in reply order.
    QStringList folderNames() const { return names; }
    QStringList folderStack() const { return stack; }
    bool atRoot() const { return stack.isEmpty(); }
    bool isListing() const { return listing; }

    // The path of a listing request for a stack, and the prefix of the current folder.
    static QString requestPath(const QStringList &stack);
    static QString folderPrefix(const QStringList &stack);
    // The sub-folder names in a multistatus answer listing the folder of the stack; basePath
    // is the path part of the service's base address (empty or "/dav" style).
    static QStringList folderNamesOf(const QByteArray &data, const QStringList &stack,
                                     const QString &basePath);

signals:
    void SelectDir(QString path);

public slots:
    void yandexTimeout();
    void yandexReady(int statusCode, QString verb, QString fileName, QByteArray output);
    void yandexHandlePropFindReply(QByteArray data);
    void itemDoubleClicked(QListWidgetItem *clickedItem);
    void selectAndClose();
    void done(int result) override;

private:
    void showProgress();
    void hideProgress();
    void fillList();
    void listFolder(const QStringList &target, const QString &path);
    void checkState() const;

    Ui::modalYandexDirsList *ui = nullptr;
    panelProgress *progress = nullptr;
    Yandex *client = nullptr;
    QTimer *timer = nullptr;
    QStringList stack;      // folders from the root down to the one shown
    QStringList names;      // sub-folders of the one shown
    QStringList askedStack; // the folder of the listing asked last
    QString askedPath;      // and its request path
    bool listing = false;
};
