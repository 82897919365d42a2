/*
 * Checks the images compiled into the program through Qt's resource system. The resources are
 * registered once at the start, then a table of paths feeds a test that opens and decodes one
 * image per row. Two further tests look at what a single decode cannot show: that the progress
 * picture has several frames, and how sample files are stored in the resource data.
 */
#include "resources/resources.h"

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QResource>
#include <QtTest>

// Every image path the program names is in the compiled resource tree and decodes.
class tst_Images : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs initTestCase once before the other slots, so the resources are registered by
    // the time a path is opened.
    void initTestCase() { zidoInitResources(); }

    // The list is kept by hand: a new image is not covered until it gets a row. Each row is named
    // after its path, so a failure report says which image is at fault. A path starts with its
    // group and repeats it below img, as in :/ctrl/img/ctrl/ok.png, while the img group has its
    // files directly under img or in the storage folder.
    void decodes_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow(":/ctrl/img/ctrl/folder.png") << QStringLiteral(":/ctrl/img/ctrl/folder.png");
        QTest::newRow(":/ctrl/img/ctrl/lightning.png")
            << QStringLiteral(":/ctrl/img/ctrl/lightning.png");
        QTest::newRow(":/ctrl/img/ctrl/more.png") << QStringLiteral(":/ctrl/img/ctrl/more.png");
        QTest::newRow(":/ctrl/img/ctrl/ok.png") << QStringLiteral(":/ctrl/img/ctrl/ok.png");
        QTest::newRow(":/ctrl/img/ctrl/quit.png") << QStringLiteral(":/ctrl/img/ctrl/quit.png");
        QTest::newRow(":/field/img/field/date.png") << QStringLiteral(":/field/img/field/date.png");
        QTest::newRow(":/field/img/field/execute.png")
            << QStringLiteral(":/field/img/field/execute.png");
        QTest::newRow(":/field/img/field/file.png") << QStringLiteral(":/field/img/field/file.png");
        QTest::newRow(":/field/img/field/hint.png") << QStringLiteral(":/field/img/field/hint.png");
        QTest::newRow(":/field/img/field/object.png")
            << QStringLiteral(":/field/img/field/object.png");
        QTest::newRow(":/field/img/field/paint.png")
            << QStringLiteral(":/field/img/field/paint.png");
        QTest::newRow(":/field/img/field/sms.png") << QStringLiteral(":/field/img/field/sms.png");
        QTest::newRow(":/field/img/field/time.png") << QStringLiteral(":/field/img/field/time.png");
        // The same file name can occur in two groups: add.png and refresh.png are under both img
        // and tool, and folder.png under both ctrl and img. They are separate resources, so each
        // needs its own row.
        QTest::newRow(":/img/img/add.png") << QStringLiteral(":/img/img/add.png");
        QTest::newRow(":/img/img/copyright.png") << QStringLiteral(":/img/img/copyright.png");
        QTest::newRow(":/img/img/detail.png") << QStringLiteral(":/img/img/detail.png");
        QTest::newRow(":/img/img/edit.png") << QStringLiteral(":/img/img/edit.png");
        QTest::newRow(":/img/img/export.png") << QStringLiteral(":/img/img/export.png");
        QTest::newRow(":/img/img/folder.png") << QStringLiteral(":/img/img/folder.png");
        QTest::newRow(":/img/img/journal.png") << QStringLiteral(":/img/img/journal.png");
        QTest::newRow(":/img/img/letter.png") << QStringLiteral(":/img/img/letter.png");
        // Qt usually reads ICO and GIF through image format plugins, while PNG support is built
        // in. This row and progress.gif can therefore fail for lack of a plugin even when the file
        // is intact.
        QTest::newRow(":/img/img/man6.ico") << QStringLiteral(":/img/img/man6.ico");
        QTest::newRow(":/img/img/monitor.png") << QStringLiteral(":/img/img/monitor.png");
        QTest::newRow(":/img/img/progress.gif") << QStringLiteral(":/img/img/progress.gif");
        QTest::newRow(":/img/img/projects.png") << QStringLiteral(":/img/img/projects.png");
        QTest::newRow(":/img/img/refresh.png") << QStringLiteral(":/img/img/refresh.png");
        QTest::newRow(":/img/img/start.png") << QStringLiteral(":/img/img/start.png");
        QTest::newRow(":/img/img/stop.png") << QStringLiteral(":/img/img/stop.png");
        QTest::newRow(":/img/img/storage/googleDrive.png")
            << QStringLiteral(":/img/img/storage/googleDrive.png");
        QTest::newRow(":/img/img/storage/storage.png")
            << QStringLiteral(":/img/img/storage/storage.png");
        QTest::newRow(":/img/img/storage/yandexDisk.png")
            << QStringLiteral(":/img/img/storage/yandexDisk.png");
        QTest::newRow(":/img/img/tools.png") << QStringLiteral(":/img/img/tools.png");
        QTest::newRow(":/img/img/user.png") << QStringLiteral(":/img/img/user.png");
        QTest::newRow(":/img/img/wait.png") << QStringLiteral(":/img/img/wait.png");
        QTest::newRow(":/lang/img/lang/gb.png") << QStringLiteral(":/lang/img/lang/gb.png");
        QTest::newRow(":/lang/img/lang/ru.png") << QStringLiteral(":/lang/img/lang/ru.png");
        // The four system pictures are the ones Icons::clientOs returns for 1 to 4, so a renamed
        // file has to be changed there too.
        QTest::newRow(":/os/img/os/android.png") << QStringLiteral(":/os/img/os/android.png");
        QTest::newRow(":/os/img/os/apple.png") << QStringLiteral(":/os/img/os/apple.png");
        QTest::newRow(":/os/img/os/linux.png") << QStringLiteral(":/os/img/os/linux.png");
        QTest::newRow(":/os/img/os/windows.png") << QStringLiteral(":/os/img/os/windows.png");
        QTest::newRow(":/tool/img/tool/add.png") << QStringLiteral(":/tool/img/tool/add.png");
        QTest::newRow(":/tool/img/tool/cancel.png") << QStringLiteral(":/tool/img/tool/cancel.png");
        QTest::newRow(":/tool/img/tool/down.png") << QStringLiteral(":/tool/img/tool/down.png");
        QTest::newRow(":/tool/img/tool/email.png") << QStringLiteral(":/tool/img/tool/email.png");
        QTest::newRow(":/tool/img/tool/help.png") << QStringLiteral(":/tool/img/tool/help.png");
        QTest::newRow(":/tool/img/tool/left.png") << QStringLiteral(":/tool/img/tool/left.png");
        QTest::newRow(":/tool/img/tool/left_right.png")
            << QStringLiteral(":/tool/img/tool/left_right.png");
        QTest::newRow(":/tool/img/tool/map.png") << QStringLiteral(":/tool/img/tool/map.png");
        QTest::newRow(":/tool/img/tool/minus.png") << QStringLiteral(":/tool/img/tool/minus.png");
        QTest::newRow(":/tool/img/tool/net.png") << QStringLiteral(":/tool/img/tool/net.png");
        QTest::newRow(":/tool/img/tool/plus.png") << QStringLiteral(":/tool/img/tool/plus.png");
        QTest::newRow(":/tool/img/tool/refresh.png")
            << QStringLiteral(":/tool/img/tool/refresh.png");
        QTest::newRow(":/tool/img/tool/right.png") << QStringLiteral(":/tool/img/tool/right.png");
        QTest::newRow(":/tool/img/tool/search.png") << QStringLiteral(":/tool/img/tool/search.png");
        QTest::newRow(":/tool/img/tool/sep.png") << QStringLiteral(":/tool/img/tool/sep.png");
        QTest::newRow(":/tool/img/tool/sep_bold.png")
            << QStringLiteral(":/tool/img/tool/sep_bold.png");
        QTest::newRow(":/tool/img/tool/sort_asc.png")
            << QStringLiteral(":/tool/img/tool/sort_asc.png");
        QTest::newRow(":/tool/img/tool/sort_desc.png")
            << QStringLiteral(":/tool/img/tool/sort_desc.png");
        QTest::newRow(":/tool/img/tool/split_hor.png")
            << QStringLiteral(":/tool/img/tool/split_hor.png");
        QTest::newRow(":/tool/img/tool/split_ver.png")
            << QStringLiteral(":/tool/img/tool/split_ver.png");
        QTest::newRow(":/tool/img/tool/up.png") << QStringLiteral(":/tool/img/tool/up.png");
        QTest::newRow(":/tool/img/tool/up_down.png")
            << QStringLiteral(":/tool/img/tool/up_down.png");
    }

    void decodes()
    {
        QFETCH(QString, path);
        // Checked first so that a wrong path is reported apart from a file that exists but cannot
        // be decoded.
        QVERIFY(QFile::exists(path));
        QImageReader reader(path);
        // Only the first image is read, which for the icon is one of its several sizes and for the
        // GIF its first frame. On failure the result is a null image, and the reason stays in this
        // reader.
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        // Both sides must reach 16 pixels, so a 32 by 15 picture fails.
        QVERIFY(image.width() >= 16 && image.height() >= 16);
        // This looks at the image format and not at the pixels: a fully opaque PNG passes if it is
        // stored with an alpha channel, and one saved as plain RGB fails.
        QVERIFY(image.hasAlphaChannel());
    }

    void progressIsAnimated()
    {
        QImageReader reader(QStringLiteral(":/img/img/progress.gif"));
        // This tells only that the format can hold an animation, and a GIF with a single frame
        // would pass it. The frame count on the next line is what proves there is movement to
        // show.
        QVERIFY(reader.supportsAnimation());
        QVERIFY(reader.imageCount() > 1);
    }

    void onlyTheProgramIconIsCompressed()
    {
        // The algorithm is part of the check, so an icon packed with Zstandard fails just like one
        // stored plain.
        QCOMPARE(QResource(QStringLiteral(":/img/img/man6.ico")).compressionAlgorithm(),
                 QResource::ZlibCompression);
        // PNG and GIF data is already compressed, and packing it again would gain little. One file
        // of each kind serves as the sample.
        QCOMPARE(QResource(QStringLiteral(":/img/img/start.png")).compressionAlgorithm(),
                 QResource::NoCompression);
        QCOMPARE(QResource(QStringLiteral(":/img/img/progress.gif")).compressionAlgorithm(),
                 QResource::NoCompression);
        QImageReader reader(QStringLiteral(":/img/img/man6.ico"));
        // For an ICO file the count is the number of pictures inside it, so the icon must carry at
        // least three.
        QVERIFY(reader.imageCount() >= 3);
    }
};

QTEST_GUILESS_MAIN(tst_Images)
#include "tst_images.moc"
