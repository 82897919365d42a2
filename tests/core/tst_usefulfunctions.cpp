// The utility singleton: date formats, JSON bodies, template references, images, the recycle
// bin, the firewall rule and random numbers.

#include "core/boundedimage.h"
#include "core/usefulfunctions.h"
#include "platform/firewall.h"
#include "tests/support/hugepng.h"
#include "tests/support/smalltmpfs.h"

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QImageReader>
#include <QLocale>
#include <QTemporaryDir>
#include <QtTest>

#include <climits>
#include <memory>
#include <set>
#include <thread>
#include <vector>

// The tests share one usefulFunctions object and one temporary folder. File names in that folder
// therefore have to differ between tests, and a test that changes the default locale or the shared
// object sets it back at its end for those that follow.
class tst_UsefulFunctions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void deriveDateFormat_data();
    void deriveDateFormat();
    void dateFormatOfLocale_data();
    void dateFormatOfLocale();
    void singletonLifetime();
    void mapToJson();
    void templateFieldNames();
    void templateFieldNamesEdges();
    void templateFunctionCalls();
    void squareThumbnail();
    void squareThumbnailFailures();
    void saveScaledImage();
    void hugePicturesAreNotDecoded();
    void scaledImageOnFullDisk();
    void imageFormatsFilledOnce();
    void moveToRecycleBin();
    void addFirewallRules();
    void randomInt();
    void volumesFreeSpace();
    void dateColumnWidth();

private:
    static QString writeImage(const QString &path, int width, int height);

    // Held by pointer because singletonLifetime destroys the object and makes a new one in the
    // middle of the run.
    std::unique_ptr<usefulFunctions> uf;
    QTemporaryDir dir;
};

void tst_UsefulFunctions::initTestCase()
{
    QVERIFY(dir.isValid());
    // Must come before the object is made: its constructor takes the date formats from the default
    // locale of that moment.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    uf = std::make_unique<usefulFunctions>();
}

void tst_UsefulFunctions::cleanupTestCase()
{
    uf.reset();
    QLocale::setDefault(QLocale::c());
}

QString tst_UsefulFunctions::writeImage(const QString &path, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::green);
    // QImage picks the file format from the suffix, so the same helper makes PNG and JPEG files.
    // Handing the path back lets a caller create and name a file in one statement.
    image.save(path);
    return path;
}

// The expected "dd.MM.yyyy" is also the fallback for a format that can't be used, such as an empty
// one.
void tst_UsefulFunctions::deriveDateFormat_data()
{
    QTest::addColumn<QString>("shortFormat");
    QTest::addColumn<QString>("expected");

    QTest::newRow("russian") << "dd.MM.yyyy"
                             << "dd.MM.yyyy";
    QTest::newRow("two-digit year widened") << "dd.MM.yy"
                                            << "dd.MM.yyyy";
    // The day name goes and the year is widened: "ddd dd.MM.yy" ends as "dd.MM.yyyy".
    QTest::newRow("day name removed") << "ddd dd.MM.yy"
                                      << "dd.MM.yyyy";
    // Only the outer blanks go; those after the dots belong to the format and stay, as do the
    // single-letter day and month.
    QTest::newRow("blanks trimmed") << " d. M. yyyy "
                                    << "d. M. yyyy";
    // A month written as a name doesn't count as a month number, so nothing usable is left and the
    // fallback is taken.
    QTest::newRow("month name leaves no month") << "d MMM yy"
                                                << "dd.MM.yyyy";
    QTest::newRow("C locale") << "d MMM yyyy"
                              << "dd.MM.yyyy";
    // A slash or a minus rules the whole format out. The result isn't the same fields with other
    // separators but the fallback, with the day first.
    QTest::newRow("slash is an operator") << "M/d/yy"
                                          << "dd.MM.yyyy";
    QTest::newRow("minus is an operator") << "yyyy-MM-dd"
                                          << "dd.MM.yyyy";
    QTest::newRow("empty") << ""
                           << "dd.MM.yyyy";
}

void tst_UsefulFunctions::deriveDateFormat()
{
    QFETCH(QString, shortFormat);
    QFETCH(QString, expected);
    QCOMPARE(usefulFunctions::deriveDateFormat(shortFormat), expected);
}

void tst_UsefulFunctions::dateFormatOfLocale_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("expected");

    QTest::newRow("russian") << QLocale(QLocale::Russian, QLocale::Russia) << "dd.MM.yyyy";
    QTest::newRow("german") << QLocale(QLocale::German, QLocale::Germany) << "dd.MM.yyyy";
    QTest::newRow("C/POSIX") << QLocale::c() << "dd.MM.yyyy";
}

void tst_UsefulFunctions::dateFormatOfLocale()
{
    QFETCH(QLocale, locale);
    QFETCH(QString, expected);
    // Set before the object below is made, since the formats are read in the constructor.
    QLocale::setDefault(locale);
    {
        // A second, short-lived object is needed because the shared one keeps the formats it was
        // made with.
        usefulFunctions other;
        QCOMPARE(other.dateFormat, expected);
        // The time part is the same for each locale: hours, minutes and seconds after one blank.
        QCOMPARE(other.dateTimeFormat, expected + QStringLiteral(" hh:mm:ss"));
    }
    // Puts back the locale from initTestCase, which the following rows and tests expect.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
}

void tst_UsefulFunctions::singletonLifetime()
{
    // An invalid size stands for an icon size that hasn't been set yet.
    QCOMPARE(uf->iconSize, QSize(-1, -1));
    // The scrambler has its key as soon as the object exists, without any further call.
    QVERIFY(uf->scrambler.getKey() != 0);
    // The old object goes first. Assigning a new one directly would build it while the old one is
    // alive and run the old destructor afterwards, when the new one is already the instance.
    uf.reset();
    QCOMPARE(usefulFunctions::instance(), nullptr);
    uf = std::make_unique<usefulFunctions>();
    QCOMPARE(usefulFunctions::instance(), uf.get());
}

void tst_UsefulFunctions::mapToJson()
{
    QVariantMap nested;
    nested.insert(QStringLiteral("z"), true);
    nested.insert(QStringLiteral("a"), QVariantList{1, QStringLiteral("x")});
    QVariantMap map;
    map.insert(QStringLiteral("n"), QString::fromUtf8("Имя \"1\""));
    map.insert(QStringLiteral("code"), 23);
    // 5000000000 is beyond 32 bits and must keep its digits.
    map.insert(QStringLiteral("big"), qlonglong(5000000000LL));
    // A whole number held as a double has to be written as 1000000, not in exponent form.
    map.insert(QStringLiteral("million"), 1e6);
    map.insert(QStringLiteral("half"), 0.5);
    map.insert(QStringLiteral("FF"), nested);

    // Keys come in the map's order, by character code, so "FF" precedes the lower-case ones, and
    // the nested map is sorted the same way. There are no blanks between tokens, quotes are
    // escaped, and Cyrillic letters are written as they are.
    QCOMPARE(uf->mapToJson(map),
             QString::fromUtf8("{\"FF\":{\"a\":[1,\"x\"],\"z\":true},\"big\":5000000000,"
                               "\"code\":23,\"half\":0.5,\"million\":1000000,"
                               "\"n\":\"Имя \\\"1\\\"\"}"));
    QCOMPARE(uf->mapToJson(QVariantMap()), QStringLiteral("{}"));
}

void tst_UsefulFunctions::templateFieldNames()
{
    // The flag decides whether the two outcomes of a condition count as fields: with true
    // "Sum>100?High:Low" gives Sum, High and Low, with false only Sum. Image references are left
    // out, constants such as 10 aren't names, and the second [Name] adds nothing. Names keep the
    // order in which they first appear.
    const QString text = QStringLiteral("Dear [Name], [String(Sum>100?High:Low)] [Image(Photo)] "
                                        "[Fill(Code,10)] [week(Date,1)] [Total(Amount)] [Name]");
    QCOMPARE(uf->templateFieldNames(text, true),
             QStringList({"Name", "Sum", "High", "Low", "Code", "Date", "Amount"}));
    QCOMPARE(uf->templateFieldNames(text, false),
             QStringList({"Name", "Sum", "Code", "Date", "Amount"}));
}

void tst_UsefulFunctions::templateFieldNamesEdges()
{
    QCOMPARE(uf->templateFieldNames(QStringLiteral("no references"), true), QStringList());
    QCOMPARE(uf->templateFieldNames(QStringLiteral("[a] [a] [b]"), true), QStringList({"a", "b"}));
    // String gives a name only when it holds a condition, so a plain String(Sum) yields nothing.
    QCOMPARE(uf->templateFieldNames(QStringLiteral("[String(Sum)]"), true), QStringList());
    // Only Split gives a name here. The barcode calls are passed over, and so are the call without
    // its closing parenthesis and the bracket that is never closed.
    QCOMPARE(uf->templateFieldNames(QStringLiteral("[Split(Tags,\";\")] [Barcode(X)] "
                                                   "[Code128(Y)] [Code25(Z)] [Sum(A] [open"),
                                    true),
             QStringList({"Tags"}));
    // Fill and Split count only with their second argument.
    QCOMPARE(uf->templateFieldNames(QStringLiteral("[Fill(Code)] [Split(Tags)]"), true),
             QStringList());
}

void tst_UsefulFunctions::templateFunctionCalls()
{
    const QString text = QStringLiteral("[Name] [String(Sum>100?High:Low)] [Image(Photo)] "
                                        "[Fill(Code,10)] [week(Date,1)] [Total(Amount)] "
                                        "[Fill(Code,10)] [Sum(A]");
    // Calls are returned whole, without the square brackets, and a repeated one is listed once.
    // The plain field, the image and the unclosed Sum don't count as calls.
    QCOMPARE(uf->templateFunctionCalls(text),
             QStringList(
                 {"String(Sum>100?High:Low)", "Fill(Code,10)", "week(Date,1)", "Total(Amount)"}));
}

void tst_UsefulFunctions::squareThumbnail()
{
    // 200 x 100: green, with the centred square x = 50..149 blue.
    QImage wide(200, 100, QImage::Format_RGB32);
    wide.fill(Qt::green);
    for (int y = 0; y < 100; ++y)
        for (int x = 50; x < 150; ++x)
            wide.setPixel(x, y, qRgb(0, 0, 255));
    const QString widePath = dir.filePath(QStringLiteral("wide.png"));
    QVERIFY(wide.save(widePath));

    QImage thumb = QImage::fromData(uf->squareThumbnail(widePath, 48), "PNG");
    QCOMPARE(thumb.size(), QSize(48, 48));
    // Blue in the corners shows that the middle square was cut out before scaling: (200 - 100) / 2
    // = 50 pixels go on either side. Had the whole picture been squeezed into the square, the
    // corners would be green.
    QCOMPARE(QColor(thumb.pixel(0, 0)), QColor(0, 0, 255));
    QCOMPARE(QColor(thumb.pixel(47, 47)), QColor(0, 0, 255));

    // The same for an upright picture, where the height has to be cut instead of the width.
    const QString tall = writeImage(dir.filePath(QStringLiteral("tall.png")), 100, 300);
    QCOMPARE(QImage::fromData(uf->squareThumbnail(tall, 48), "PNG").size(), QSize(48, 48));

    const QString small = writeImage(dir.filePath(QStringLiteral("small.png")), 40, 30);
    // 40 x 30 already fits into 48, so the picture is neither enlarged nor cut to a square.
    QCOMPARE(QImage::fromData(uf->squareThumbnail(small, 48), "PNG").size(), QSize(40, 30));

    // Encoded in the format of the suffix.
    const QString jpg = writeImage(dir.filePath(QStringLiteral("photo.jpg")), 120, 80);
    const QByteArray bytes = uf->squareThumbnail(jpg, 48);
    // FF D8 are the first two bytes of any JPEG file.
    QVERIFY(bytes.startsWith("\xFF\xD8"));
}

void tst_UsefulFunctions::squareThumbnailFailures()
{
    // Failure is reported as an empty array, here for a file that doesn't exist.
    QVERIFY(uf->squareThumbnail(dir.filePath(QStringLiteral("missing.png")), 48).isEmpty());

    const QString notImage = dir.filePath(QStringLiteral("text.png"));
    QFile file(notImage);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The suffix promises a PNG but the contents are plain text, so reading the picture must fail.
    file.write("not an image");
    // Closed before the call, so that the text has reached the file when it is read.
    file.close();
    QVERIFY(uf->squareThumbnail(notImage, 48).isEmpty());

    // Readable from its contents, but "xyz" names no writable format.
    const QString png = writeImage(dir.filePath(QStringLiteral("pic.png")), 60, 60);
    const QString odd = dir.filePath(QStringLiteral("pic.xyz"));
    QVERIFY(QFile::copy(png, odd));
    QVERIFY(uf->squareThumbnail(odd, 48).isEmpty());
}

void tst_UsefulFunctions::saveScaledImage()
{
    const QString big = writeImage(dir.filePath(QStringLiteral("big.png")), 300, 150);
    const QString scaled = dir.filePath(QStringLiteral("big-scaled.png"));
    QVERIFY(usefulFunctions::saveScaledImage(big, scaled, 94, "png"));
    // The longer side is brought to 94 and the other follows: 150 * 94 / 300 = 47.
    QCOMPARE(QImage(scaled).size(), QSize(94, 47));

    // 90 x 60 is within 94 already, so the file is copied byte for byte instead of being encoded
    // again.
    const QString fits = writeImage(dir.filePath(QStringLiteral("fits.png")), 90, 60);
    const QString copy = dir.filePath(QStringLiteral("fits-copy.png"));
    QVERIFY(usefulFunctions::saveScaledImage(fits, copy, 94, "png"));
    QFile a(fits), b(copy);
    QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    QCOMPARE(b.readAll(), a.readAll());

    // A copy onto an existing file fails; so does a source that is no image.
    QVERIFY(!usefulFunctions::saveScaledImage(fits, copy, 94, "png"));
    QVERIFY(!usefulFunctions::saveScaledImage(dir.filePath(QStringLiteral("none.png")),
                                              dir.filePath(QStringLiteral("none2.png")), 94,
                                              "png"));
}

// A small file declaring 30000 x 30000 pixels is refused from its header: no thumbnail, no
// scaled copy, nothing written. Just under the bound a picture is still made small.
void tst_UsefulFunctions::hugePicturesAreNotDecoded()
{
    const QString bomb = dir.filePath(QStringLiteral("bomb.png"));
    {
        QFile file(bomb);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray bytes = hugePng(30000, 30000);
        // Confirms that the file is small, so its size on disk gives no hint of the 900 million
        // pixels it declares.
        QVERIFY(bytes.size() < 200 * 1024);
        file.write(bytes);
    }
    // The plain reader does see the declared size, so the refusal below is BoundedImage's decision
    // and not an unreadable header.
    QCOMPARE(QImageReader(bomb).size(), QSize(30000, 30000));
    QVERIFY(!BoundedImage::acceptedSize(bomb).isValid());
    QVERIFY(uf->squareThumbnail(bomb, 48).isEmpty());
    const QString target = dir.filePath(QStringLiteral("bomb-scaled.png"));
    QVERIFY(!usefulFunctions::saveScaledImage(bomb, target, 94, "png"));
    // Refusal must come without creating the target, not even an empty one.
    QVERIFY(!QFileInfo::exists(target));

    // The bound is on the pixel count the header declares: 7000 x 7000 is within it, 7072 x 7071
    // just above it.
    const auto declared = [&](int w, int h) {
        // The size is part of the name, so the two cases write separate files.
        const QString path = dir.filePath(QStringLiteral("declared-%1x%2.png").arg(w).arg(h));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return QSize(-2, -2);
        file.write(hugePng(w, h));
        // Closing flushes the data; the header is read back through the path in the next step.
        file.close();
        return BoundedImage::acceptedSize(path);
    };
    // 7000 * 7000 is 49,000,000 pixels and 7072 * 7071 is 50,006,112; the bound lies between the
    // two. It applies to the product, not to either side alone.
    QCOMPARE(declared(7000, 7000), QSize(7000, 7000));
    QVERIFY(!declared(7072, 7071).isValid());

    // A picture within the bound is still made small.
    const QString large = dir.filePath(QStringLiteral("large.png"));
    {
        QFile file(large);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(hugePng(3000, 1500));
    }
    const QString largeScaled = dir.filePath(QStringLiteral("large-scaled.png"));
    QVERIFY(usefulFunctions::saveScaledImage(large, largeScaled, 94, "png"));
    // 3000 x 1500 is 4.5 million pixels, well within the bound, and scales to 94 x 47.
    QCOMPARE(QImageReader(largeScaled).size(), QSize(94, 47));
    QCOMPARE(QImage::fromData(uf->squareThumbnail(large, 48), "PNG").size(), QSize(48, 48));
}

// A scaled copy that does not fit on the disk leaves no partial file behind.
void tst_UsefulFunctions::scaledImageOnFullDisk()
{
    // The source lies outside the folder that becomes the small disk, so filling that disk doesn't
    // affect reading it.
    const QString source = writeImage(dir.filePath(QStringLiteral("full-src.png")), 300, 150);
    const QString folder = dir.filePath(QStringLiteral("full"));
    SmallTmpfs disk(folder, 64);
    // Setting up the small file system can fail on some machines; the test is then skipped with
    // the reason instead of failing.
    if (!disk.mounted())
        QSKIP(qPrintable("no small file system to fill: " + disk.error()));
    // Without a full disk the copy could succeed and the check below would prove nothing.
    QVERIFY(disk.fill());
    QVERIFY(!usefulFunctions::saveScaledImage(source, folder + "/thumb.png", 94, "png"));
    // Hidden entries are listed too, so a temporary file left behind under a dot name would also
    // be found. Only the file that fills the disk may remain.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{"filler"});
}

void tst_UsefulFunctions::imageFormatsFilledOnce()
{
    // A separate object, since its cache must be empty at the start, whatever the shared one has
    // been used for.
    usefulFunctions fresh;
    QVERIFY(fresh.imageFormatCache.isEmpty());

    // The file server and the project servers may ask first at the same time.
    std::vector<QStringList> results(4);
    std::vector<std::thread> threads;
    for (auto &result : results)
        threads.emplace_back([&fresh, &result] { result = fresh.imageFormats(); });
    // The results may be read only once the threads that write them have ended.
    for (auto &thread : threads)
        thread.join();

    const QStringList formats = fresh.imageFormats();
    QVERIFY(formats.contains(QStringLiteral("png")));
    QVERIFY(formats.contains(QStringLiteral("jpg")));
    for (const QString &format : formats)
        QCOMPARE(format, format.toLower());
    for (const auto &result : results)
        QCOMPARE(result, formats);
    // The cache holds the same list that callers get, so the simultaneous first calls neither
    // doubled nor mixed its entries.
    QCOMPARE(fresh.imageFormatCache, formats);
}

void tst_UsefulFunctions::moveToRecycleBin()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    // qgetenv returns a null array for a variable that isn't set, which differs from an empty
    // value. The end of the test uses this to choose between removing the variable and setting it
    // again.
    const QByteArray savedDataHome = qgetenv("XDG_DATA_HOME");
    const QByteArray savedHome = qgetenv("HOME");
    // The home folder on the same file system as the files: the user's trash is the one in
    // XDG_DATA_HOME (a file on another file system goes to that file system's own trash, as
    // a tmpfs /tmp would make it).
    qputenv("HOME", home.path().toLocal8Bit());
    // Not created yet: the trash layer must make it rather than move files elsewhere.
    const QString dataHome = home.filePath(QStringLiteral("data"));
    qputenv("XDG_DATA_HOME", dataHome.toLocal8Bit());

    const QString file = home.filePath(QStringLiteral("record.txt"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("attached");
    f.close();
    const QString folder = home.filePath(QStringLiteral("_files/12"));
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/sub")));

    QVERIFY(usefulFunctions::moveToRecycleBin(file));
    QVERIFY(!QFile::exists(file));
    // The desktop trash layout keeps the item itself under files and a note about it, with the
    // suffix .trashinfo, under info. Both must exist for the item to be restorable.
    QVERIFY(QFile::exists(dataHome + QStringLiteral("/Trash/files/record.txt")));
    QVERIFY(QFile::exists(dataHome + QStringLiteral("/Trash/info/record.txt.trashinfo")));

    QVERIFY(usefulFunctions::moveToRecycleBin(folder));
    QVERIFY(!QFileInfo::exists(folder));
    // A folder moves as a whole under its last path part, "12", and takes its subfolder along.
    QVERIFY(QFileInfo(dataHome + QStringLiteral("/Trash/files/12/sub")).isDir());

    // A path that doesn't exist and an empty one both give false.
    QVERIFY(!usefulFunctions::moveToRecycleBin(home.filePath(QStringLiteral("missing"))));
    QVERIFY(!usefulFunctions::moveToRecycleBin(QString()));
    // Makes sure that the file didn't go to a files folder relative to the working directory
    // instead of into the trash.
    QVERIFY(!QFileInfo::exists(QDir::current().filePath(QStringLiteral("files/record.txt"))));

    // The environment belongs to the whole process, so tests that run later would otherwise see
    // this test's home folder.
    if (savedDataHome.isNull())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", savedDataHome);
    if (savedHome.isNull())
        qunsetenv("HOME");
    else
        qputenv("HOME", savedHome);
}

void tst_UsefulFunctions::addFirewallRules()
{
    // Linux has no per-program rule: nothing happens and nothing fails.
    usefulFunctions::addFirewallRules();
    QVERIFY(Firewall::addAllowRule(QStringLiteral("zido"), QStringLiteral("/usr/bin/zido")));
}

void tst_UsefulFunctions::randomInt()
{
    // Both bounds are part of the range, so equal bounds leave one possible value.
    for (int i = 0; i < 50; ++i)
        QCOMPARE(usefulFunctions::randomInt(5, 5), 5);

    std::set<int> seen;
    // With 2000 draws the chance of missing one of six values is practically nil, so the check of
    // all six below doesn't fail by accident. It also proves that both ends, 1 and 6, can occur.
    for (int i = 0; i < 2000; ++i) {
        const int r = usefulFunctions::randomInt(1, 6);
        QVERIFY(r >= 1 && r <= 6);
        seen.insert(r);
    }
    QCOMPARE(seen.size(), size_t(6));

    // Bounds in the wrong order (b - a + 1 was 0 for 6, 5) and the widest range.
    for (int i = 0; i < 50; ++i) {
        const int r = usefulFunctions::randomInt(6, 5);
        QVERIFY(r == 5 || r == 6);
        // This range holds 2^32 values, a count that doesn't fit into an int. Any int is a valid
        // result, so there is nothing to compare; the call only has to return.
        usefulFunctions::randomInt(INT_MIN, INT_MAX);
    }
}

void tst_UsefulFunctions::volumesFreeSpace()
{
    const QMap<QString, qint64> space = uf->volumesFreeSpace();
    // The volumes depend on the machine, so only general rules can be checked: at least one
    // volume, no empty name and no negative size. Zero is allowed for a full volume.
    QVERIFY(!space.isEmpty());
    for (auto it = space.cbegin(); it != space.cend(); ++it) {
        QVERIFY(!it.key().isEmpty());
        QVERIFY(it.value() >= 0);
    }
}

void tst_UsefulFunctions::dateColumnWidth()
{
    const QString family = QStringLiteral("DejaVu Sans");
    // Measured at run time with the same font, since the width of the sample text depends on the
    // fonts and the platform.
    const int base =
        QFontMetrics(QFont(family, 10)).horizontalAdvance(QStringLiteral("09.09.2009----"));
    uf->density = 3;
    uf->rowHeight = 25;
    // With density 3 the column is 6 wider than the sample text. Passing true adds another 37 on
    // top, with rows 25 high.
    QCOMPARE(uf->dateColumnWidth(family, 10, false), base + 6);
    QCOMPARE(uf->dateColumnWidth(family, 10, true), base + 6 + 37);
    // The object is shared, so the values set for this test are cleared again.
    uf->density = 0;
    uf->rowHeight = 0;
}

// The full QTEST_MAIN is needed here: font metrics require a GUI application object, which the
// guiless variant doesn't create.
QTEST_MAIN(tst_UsefulFunctions)
#include "tst_usefulfunctions.moc"
