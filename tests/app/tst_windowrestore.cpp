// The built manager on an X display of its own (Xvfb), without a window manager and, where one
// is installed, with one: left at a size and place, stopped as Exit stops it (a termination
// signal leads to the same quit) and started again three times, its window opens each time at
// that size and place, read back from the X server and from the geometry it saved, and its
// panes at the sizes they were left at.

#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

// Qt's stored geometry of a window left in the normal state without a frame on a screen of the
// given width, as QWidget::saveGeometry writes it there.
QByteArray savedGeometry(const QRect &r, int screenWidth)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_0);
    out << quint32(0x1D9D0CB) << quint16(3) << quint16(0) << r << r << qint32(0) << quint8(0)
        << quint8(0) << qint32(screenWidth) << r;
    return bytes;
}

// The normal geometry of Qt's stored form (a null rectangle for other bytes).
QRect normalGeometry(const QByteArray &bytes)
{
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_4_0);
    quint32 magic = 0;
    quint16 major = 0;
    quint16 minor = 0;
    QRect frame;
    QRect normal;
    in >> magic >> major >> minor >> frame >> normal;
    return in.status() == QDataStream::Ok && magic == 0x1D9D0CB ? normal : QRect();
}

// "943x552+0+0", as X tools write a geometry.
QString text(const QRect &r)
{
    return QString::asprintf("%dx%d%+d%+d", r.width(), r.height(), r.x(), r.y());
}

void stopProcess(QProcess *p)
{
    if (!p || p->state() == QProcess::NotRunning)
        return;
    p->terminate();
    if (!p->waitForFinished(10000)) {
        p->kill();
        p->waitForFinished(5000);
    }
}

} // namespace

class tst_WindowRestore : public QObject
{
    Q_OBJECT
    QString binary;
    QString xvfb;
    QString xwininfo;
    std::unique_ptr<QTemporaryDir> tmp;
    std::unique_ptr<QProcess> server;
    std::unique_ptr<QProcess> windowManager;
    QString display;
    static constexpr int screenWidth = 1280;
    static constexpr int screenHeight = 800;

    QProcessEnvironment environment(const QString &dir) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("XAUTHORITY"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("ZIDO_PROGRAM_DIR"), dir);
        env.insert(QStringLiteral("TMPDIR"), tmp->path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), tmp->path() + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), tmp->path() + QStringLiteral("/runtime"));
        env.insert(QStringLiteral("HOME"), tmp->path());
        env.insert(QStringLiteral("LANG"), QStringLiteral("C"));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        return env;
    }

    QString runXwininfo(const QProcessEnvironment &env, const QStringList &args) const
    {
        QProcess info;
        info.setProcessEnvironment(env);
        info.start(xwininfo, args);
        if (!info.waitForFinished(10000) || info.exitCode() != 0)
            return QString();
        return QString::fromLocal8Bit(info.readAllStandardOutput());
    }

    // The manager's main window as the X server has it: its client area on the screen, null
    // while it is not shown; framed tells whether a window manager put it into a frame of its
    // own (its parent is not the root window).
    QRect windowOnScreen(const QProcessEnvironment &env, bool *framed) const
    {
        // 0x400007 "Zido manager 6.0": ("ZidoManager" "ZidoManager")  943x552+0+0  +0+0
        static const QRegularExpression named(
            QStringLiteral("(0x[0-9a-f]+) \"Zido manager[^\"]*\": \\(\"ZidoManager\""));
        const QRegularExpressionMatch id =
            named.match(runXwininfo(env, {QStringLiteral("-root"), QStringLiteral("-tree")}));
        if (!id.hasMatch())
            return QRect();
        const QString info = runXwininfo(env, {QStringLiteral("-id"), id.captured(1)});
        auto value = [&info](const char *label) {
            const QRegularExpression re(QLatin1String(label) + QStringLiteral(":\\s+(-?\\d+)"));
            const QRegularExpressionMatch m = re.match(info);
            return m.hasMatch() ? m.captured(1).toInt() : -100000;
        };
        if (!info.contains(QLatin1String("Map State: IsViewable")))
            return QRect();
        const QString tree =
            runXwininfo(env, {QStringLiteral("-id"), id.captured(1), QStringLiteral("-children")});
        static const QRegularExpression root(QStringLiteral("Root window id: (0x[0-9a-f]+)"));
        static const QRegularExpression parent(QStringLiteral("Parent window id: (0x[0-9a-f]+)"));
        *framed = parent.match(tree).captured(1) != root.match(tree).captured(1);
        return QRect(value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"),
                     value("Height"));
    }

    // Starts the manager, waits until its window is shown and its start-up step has run, and
    // returns where the window is (framed as windowOnScreen tells it); then stops it with
    // SIGTERM and checks its end.
    QRect runOnce(const QString &dir, bool *framed, QString *failure)
    {
        const QProcessEnvironment env = environment(dir);
        QProcess manager;
        manager.setProcessEnvironment(env);
        manager.setProcessChannelMode(QProcess::MergedChannels);
        manager.start(binary, QStringList());
        if (!manager.waitForStarted(20000)) {
            *failure = QStringLiteral("the manager did not start");
            return QRect();
        }
        QElapsedTimer t;
        t.start();
        QRect seen;
        QRect last;
        int steady = 0;
        // The start-up step has run once the projects folder exists; then the window's place
        // must hold still for a few looks.
        while (t.elapsed() < 60000 && steady < 4) {
            manager.waitForFinished(150);
            if (manager.state() == QProcess::NotRunning)
                break;
            if (!QFileInfo(dir + QStringLiteral("/Project")).isDir())
                continue;
            seen = windowOnScreen(env, framed);
            steady = (!seen.isNull() && seen == last) ? steady + 1 : 0;
            last = seen;
        }
        if (manager.state() == QProcess::NotRunning || steady < 4) {
            stopProcess(&manager);
            *failure = QStringLiteral("no steady window within 60 s: ") +
                       QString::fromLocal8Bit(manager.readAll());
            return QRect();
        }
        ::kill(pid_t(manager.processId()), SIGTERM);
        if (!manager.waitForFinished(30000) || manager.exitCode() != 0) {
            stopProcess(&manager);
            *failure = QStringLiteral("the stop did not end with status 0: ") +
                       QString::fromLocal8Bit(manager.readAll());
            return QRect();
        }
        return seen;
    }

private slots:
    void initTestCase()
    {
        binary = qEnvironmentVariable("ZIDO_BINARY_DIR") + QStringLiteral("/bin/ZidoManager");
        QVERIFY2(QFileInfo(binary).isExecutable(), qPrintable(binary));
        xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        xwininfo = QStandardPaths::findExecutable(QStringLiteral("xwininfo"));
        if (xvfb.isEmpty() || xwininfo.isEmpty())
            QSKIP("Xvfb or xwininfo is not installed (scripts/install-deps.sh screenshots)");
    }

    void init()
    {
        tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(tmp->isValid());
        QDir().mkpath(tmp->path() + QStringLiteral("/runtime"));
        QFile::setPermissions(tmp->path() + QStringLiteral("/runtime"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // A display number that is free: the server chooses it and says which.
        server = std::make_unique<QProcess>();
        server->start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"),
                             QStringLiteral("-screen"), QStringLiteral("0"),
                             QStringLiteral("%1x%2x24").arg(screenWidth).arg(screenHeight),
                             QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        QVERIFY2(server->waitForStarted(10000), "Xvfb did not start");
        QElapsedTimer t;
        t.start();
        while (!server->canReadLine() && t.elapsed() < 20000 &&
               server->state() == QProcess::Running)
            server->waitForReadyRead(200);
        const QByteArray number = server->readLine().trimmed();
        QVERIFY2(!number.isEmpty(), "Xvfb did not say its display number");
        display = QStringLiteral(":") + QString::fromLatin1(number);
    }

    void cleanup()
    {
        stopProcess(windowManager.get());
        windowManager.reset();
        stopProcess(server.get());
        server.reset();
        tmp.reset();
    }

    void opensWhereItWasLeft_data()
    {
        QTest::addColumn<QString>("manager");
        QTest::addColumn<QRect>("left");
        // The panes' sizes as the user left them ("MSplitter"); empty: never saved yet.
        QTest::addColumn<QString>("panes");
        const QRect corner(0, 0, 943, 552);
        const QRect inside(140, 90, 900, 600);
        const QString moved = QStringLiteral("250,600");
        QTest::newRow("no window manager, top-left corner") << QString() << corner << QString();
        QTest::newRow("no window manager, inside the screen") << QString() << inside << moved;
        QTest::newRow("twm, top-left corner") << QStringLiteral("twm") << corner << QString();
        QTest::newRow("twm, inside the screen") << QStringLiteral("twm") << inside << moved;
        QTest::newRow("openbox, inside the screen") << QStringLiteral("openbox") << inside << moved;
    }

    void opensWhereItWasLeft()
    {
        QFETCH(QString, manager);
        QFETCH(QRect, left);
        QFETCH(QString, panes);
        if (!manager.isEmpty()) {
            const QString program = QStandardPaths::findExecutable(manager);
            if (program.isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(manager)));
            windowManager = std::make_unique<QProcess>();
            windowManager->setProcessEnvironment(environment(tmp->path()));
            windowManager->start(program, QStringList());
            QVERIFY(windowManager->waitForStarted(10000));
            // A window manager that cannot take the display over (another one has it) ends
            // at once; one that runs on has taken it by the time the manager's window maps.
            QVERIFY(!windowManager->waitForFinished(300));
        }
        const QString dir = tmp->path() + QStringLiteral("/program");
        QDir().mkpath(dir);
        {
            QFile client(dir + QStringLiteral("/Zodi6_0.exe"));
            QVERIFY(client.open(QIODevice::WriteOnly));
            QSettings ini(dir + QStringLiteral("/Zodi6_0.ini"), QSettings::IniFormat);
            ini.setValue(QStringLiteral("Lg"), QStringLiteral("en"));
            // As the window saved it at its Exit, left there by the user.
            ini.setValue(QStringLiteral("MGeometry"), savedGeometry(left, screenWidth));
            if (!panes.isEmpty())
                ini.setValue(QStringLiteral("MSplitter"), panes);
        }
        const QString paneWidth = panes.section(QLatin1Char(','), 0, 0);
        QString lastPanes;
        for (int start = 1; start <= 3; ++start) {
            QString failure;
            bool framed = false;
            const QRect seen = runOnce(dir, &framed, &failure);
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
            QCOMPARE(framed, !manager.isEmpty());
            QVERIFY2(seen == left,
                     qPrintable(QStringLiteral("start %1: the window opened at %2, left at %3")
                                    .arg(QString::number(start), text(seen), text(left))));
            QSettings ini(dir + QStringLiteral("/Zodi6_0.ini"), QSettings::IniFormat);
            QCOMPARE(normalGeometry(ini.value(QStringLiteral("MGeometry")).toByteArray()), left);
            // The panes as they were left: the projects pane at the width the user gave it,
            // and from the first start on the same sizes at every start.
            const QString saved = ini.value(QStringLiteral("MSplitter")).toString();
            if (!paneWidth.isEmpty())
                QVERIFY2(saved.section(QLatin1Char(','), 0, 0) == paneWidth,
                         qPrintable(QStringLiteral("start %1: panes %2, left at %3 wide")
                                        .arg(QString::number(start), saved, paneWidth)));
            if (start > 1)
                QVERIFY2(saved == lastPanes,
                         qPrintable(QStringLiteral("start %1: panes %2, the start before %3")
                                        .arg(QString::number(start), saved, lastPanes)));
            lastPanes = saved;
        }
    }
};

QTEST_GUILESS_MAIN(tst_WindowRestore)
#include "tst_windowrestore.moc"
