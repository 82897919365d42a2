/*
 * Shows one remote folder at a time and hands back the chosen path. listFolder notes which folder
 * it asks for, covers the dialog, starts the timer and sends the request; yandexReady or
 * yandexTimeout ends that wait. The asked folder becomes the shown one only after a good reply,
 * which then goes through folderNamesOf into the list. Selecting and going up both work from that
 * confirmed stack, so a failed step leaves them unaffected.
 */
#include "ui/modalyandexdirslist.h"

#include "ui_modalyandexdirslist.h"

#include "core/translator.h"
#include "services/yandex.h"
#include "ui/dialogicons.h"
#include "ui/listdelegate.h"
#include "ui/mainwindow.h"
#include "ui/panelprogress.h"
#include "ui/widgethelpers.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>
#include <QXmlStreamReader>

namespace {
QString ztr(const QString &text)
{
    return Translator::tr(text);
}

const int listingTimeoutMs = 10000;
} // namespace

modalYandexDirsList::modalYandexDirsList(QWidget *mainWindow, const QString &login,
                                         const QString &password)
    : sizeSavingDialog(mainWindow)
    , ui(new Ui::modalYandexDirsList)
{
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    setMainWindow(mainWindow);
    restoreSize(MainWindow::iniFilePath(), PresetFit);

    setWindowTitle(ztr(windowTitle()));
    ui->tabWidget->setTabText(0, ztr(ui->tabWidget->tabText(0)));
    ui->ctrl_Ok->setText(ztr(ui->ctrl_Ok->text()));
    ui->ctrl_Cancel->setText(ztr(ui->ctrl_Cancel->text()));
    ui->listWidget->setItemDelegate(new ListDelegate(this));
    setButtonIcon(ui->ctrl_Ok, QStringLiteral(":/ctrl/img/ctrl/ok.png"));
    setButtonIcon(ui->ctrl_Cancel, QStringLiteral(":/tool/img/tool/cancel.png"));
    WidgetHelpers::applyToolButtonStyle({ui->ctrl_Ok, ui->ctrl_Cancel}, true);
    connect(ui->listWidget, &QListWidget::itemDoubleClicked, this,
            &modalYandexDirsList::itemDoubleClicked);
    connect(ui->ctrl_Ok, &QToolButton::clicked, this, &modalYandexDirsList::selectAndClose);
    connect(ui->ctrl_Cancel, &QToolButton::clicked, this, &QDialog::reject);

    client = new Yandex(this);
    connect(client, &Yandex::Finished, this, &modalYandexDirsList::yandexReady);
    timer = new QTimer(this);
    timer->setObjectName(QStringLiteral("listingTimer"));
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, &modalYandexDirsList::yandexTimeout);
    progress = new panelProgress(this);
    progress->hide();

    // The signal connections, timer and overlay above must exist before the first listing:
    // listFolder uses them all and already runs the event loop. The account has to be set before
    // the request goes out.
    client->setAccount(login, password, QString());
    // The first listing asks the empty path: the root of the account.
    listFolder(QStringList(), QString());
}

modalYandexDirsList::~modalYandexDirsList()
{
    delete ui;
}

// The stack a, b gives "/a/b" without a closing slash. An empty stack gives "/", so going back up
// to the root asks "/", while the constructor asks the empty path.
QString modalYandexDirsList::requestPath(const QStringList &folders)
{
    return QLatin1Char('/') + folders.join(QLatin1Char('/'));
}

// The stack a, b gives "a/b/", without a leading slash and ready for a name to be appended. The
// root gives an empty prefix.
QString modalYandexDirsList::folderPrefix(const QStringList &folders)
{
    return folders.isEmpty() ? QString() : folders.join(QLatin1Char('/')) + QLatin1Char('/');
}

void modalYandexDirsList::checkState() const
{
    Q_ASSERT(listing || !timer->isActive());
    // isHidden and not isVisible: the constructor gets here before the dialog is shown, when a
    // child that was told to show is still not visible.
    Q_ASSERT(listing == !progress->isHidden());
}

void modalYandexDirsList::listFolder(const QStringList &target, const QString &path)
{
    // The asked folder and path are set before showProgress, which processes events: an older
    // reply delivered there is already compared with the new path.
    askedStack = target;
    askedPath = path;
    listing = true;
    showProgress();
    // Every listing is timed, not only the first.
    timer->start(listingTimeoutMs);
    // Sent last, so that any reply finds the timer running and can stop it.
    client->propFind(path);
    checkState();
}

void modalYandexDirsList::showProgress()
{
    // The overlay is sized once by hand and no layout follows it, so the dialog must not be
    // resized while it is covered.
    setMinimumSize(size());
    setMaximumSize(size());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    progress->setWhiteScheme(true);
    progress->SetLabelText(QString());
    progress->resize(size());
    progress->move(0, 0);
    progress->show();
    progress->raise();
    progress->startFadeIn();
    QCoreApplication::sendPostedEvents();
    // Lets the overlay paint before the request is made. User input is held back, so no second
    // double click can start a listing from inside this one.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void modalYandexDirsList::hideProgress()
{
    // Zero and QWIDGETSIZE_MAX are Qt's values for no limit; without them the dialog would stay at
    // its frozen size.
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Hidden also when the dialog is not shown yet (a listing that fails before it opens):
    // the panel would otherwise cover the dialog once it opens.
    if (!progress->isHidden()) {
        progress->stopProgress();
        progress->hide();
    }
}

void modalYandexDirsList::yandexTimeout()
{
    timer->stop();
    // The idle state is complete before the message box opens, because the box runs its own event
    // loop in which other slots can be called.
    listing = false;
    hideProgress();
    checkState();
    QMessageBox::critical(this, ztr(QStringLiteral("Error")),
                          ztr(QStringLiteral("Request timeout")), QMessageBox::Ok);
}

void modalYandexDirsList::yandexReady(int statusCode, QString verb, QString fileName,
                                      QByteArray output)
{
    if (verb != QLatin1String("PROPFIND"))
        return;
    // Replies are matched by path. The first listing asked the empty path, so for it a reply
    // without a path is current whatever its status.
    const bool current = fileName == askedPath;
    // A failure without a path (3xx, 429) belongs to the listing that is out.
    if (!current && !(statusCode > 299 && fileName.isEmpty()))
        return;
    timer->stop();
    listing = false;
    if (statusCode < 200 || statusCode > 299) {
        hideProgress();
        checkState();
        QMessageBox::critical(this, ztr(QStringLiteral("Error")),
                              ztr(QStringLiteral("Request error(%1)")).arg(statusCode),
                              QMessageBox::Ok);
        return;
    }
    // Must come before the reply is handled: the stack gives the prefix cut from the names and
    // decides whether ".." is shown.
    stack = askedStack;
    yandexHandlePropFindReply(output);
}

// Takes each href apart in steps. With the stack "docs" and the base "/dav", "/dav/docs/a%20b/" is
// decoded to "/dav/docs/a b/", loses the base to become "/docs/a b/", then the outer slashes, then
// the prefix "docs/", which leaves "a b".
QStringList modalYandexDirsList::folderNamesOf(const QByteArray &data, const QStringList &folders,
                                               const QString &basePath)
{
    QStringList result;
    const QString prefix = folderPrefix(folders);
    QXmlStreamReader r(data);
    bool first = true;
    while (!r.atEnd()) {
        r.readNext();
        // Compares the namespace and the local name, so the prefix the server chose for DAV: does
        // not matter.
        if (!r.isStartElement() || r.namespaceUri() != QLatin1String("DAV:") ||
            r.name() != QLatin1String("href"))
            continue;
        const QString text = r.readElementText(QXmlStreamReader::SkipChildElements);
        // Broken XML ends the loop, and the names read so far are still returned.
        if (r.hasError())
            break;
        // Dropped by its position, not by its path: the folder asked for is expected to come first
        // in the answer.
        if (first) { // the listed folder itself
            first = false;
            continue;
        }
        QString path = QUrl::fromPercentEncoding(text.trimmed().toUtf8());
        const QUrl asUrl(path);
        // An href may be a whole address with a scheme; only its path is kept.
        if (asUrl.isValid() && !asUrl.scheme().isEmpty())
            path = asUrl.path(QUrl::FullyDecoded);
        // The slash belongs to the test, so that "/dav" is not cut from "/david/". Only the base
        // itself is removed, and the leading slash stays for the check below.
        if (!basePath.isEmpty() && path.startsWith(basePath + QLatin1Char('/')))
            path = path.mid(basePath.size());
        if (path.size() < 2 || !path.startsWith(QLatin1Char('/')) ||
            !path.endsWith(QLatin1Char('/')))
            continue; // a file
        path = path.mid(1, path.size() - 2);
        if (path.startsWith(prefix))
            path = path.mid(prefix.size());
        result.append(path);
    }
    return result;
}

void modalYandexDirsList::yandexHandlePropFindReply(QByteArray data)
{
    QString basePath = QUrl(Yandex::baseUrl()).path(QUrl::FullyDecoded);
    // A base of "/" becomes empty and "/dav/" becomes "/dav", the form folderNamesOf compares
    // with.
    while (basePath.endsWith(QLatin1Char('/')))
        basePath.chop(1);
    names = folderNamesOf(data, stack, basePath);
    fillList();
}

void modalYandexDirsList::fillList()
{
    hideProgress();
    ui->listWidget->clear();
    if (!atRoot())
        new QListWidgetItem(QIcon(QStringLiteral(":/tool/img/tool/up.png")), QStringLiteral(".."),
                            ui->listWidget);
    for (const QString &name : qAsConst(names))
        new QListWidgetItem(QIcon(QStringLiteral(":/img/img/folder.png")), name, ui->listWidget);
    checkState();
}

void modalYandexDirsList::itemDoubleClicked(QListWidgetItem *clickedItem)
{
    // A double click during a listing is ignored, so two listings are never started over each
    // other from here.
    if (!clickedItem || listing)
        return;
    // Works on a copy; the stack itself changes only when yandexReady accepts the reply.
    QStringList target = stack;
    if (clickedItem->text() == QLatin1String("..")) {
        if (!target.isEmpty())
            target.removeLast();
    } else {
        target.append(clickedItem->text());
    }
    listFolder(target, requestPath(target));
}

// For the stack a, b: with nothing selected the path is "a/b/", with "c" selected it is "a/b/c",
// and with ".." it is "a/". At the root with nothing selected it is empty.
void modalYandexDirsList::selectAndClose()
{
    QString path = folderPrefix(stack);
    const QList<QListWidgetItem *> selected = ui->listWidget->selectedItems();
    if (!selected.isEmpty()) {
        const QString text = selected.first()->text();
        if (text == QLatin1String("..")) {
            // ".." names the folder above the one shown.
            QStringList parent = stack;
            if (!parent.isEmpty())
                parent.removeLast();
            path = folderPrefix(parent);
        } else {
            path += text;
        }
    }
    // Repeated because one pass only halves a run of slashes: "////" becomes "//" first, then "/".
    while (path.contains(QLatin1String("//")))
        path.replace(QLatin1String("//"), QLatin1String("/"));
    emit SelectDir(path);
    accept();
}

// Both accept and reject end here, so each way of closing stops the timer and no time-out message
// can follow.
void modalYandexDirsList::done(int result)
{
    timer->stop();
    client->ignoreFurtherReplies();
    listing = false;
    sizeSavingDialog::done(result);
}
