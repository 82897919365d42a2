// The system's reason for a failure in the program's language: the system's English text,
// whatever the environment's locale, translated by the language tables; a code they do not
// name keeps its English text.

#include "core/systemerror.h"
#include "core/translator.h"

#include <QtTest>

#include <cerrno>

class tst_SystemError : public QObject
{
    Q_OBJECT

private slots:
    void text_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("expected");
        QTest::newRow("en, EACCES") << "en" << EACCES << "Permission denied";
        QTest::newRow("en, ENOTDIR") << "en" << ENOTDIR << "Not a directory";
        QTest::newRow("ru, EACCES") << "ru" << EACCES << "Отказано в доступе";
        QTest::newRow("ru, ENOTDIR") << "ru" << ENOTDIR << "Это не каталог";
        QTest::newRow("ru, EEXIST") << "ru" << EEXIST << "Файл существует";
        QTest::newRow("ru, ENOSPC")
            << "ru" << ENOSPC << "На устройстве не осталось свободного места";
        QTest::newRow("ru, a code no table names")
            << "ru" << 123456 << SystemError::english(123456);
    }

    void text()
    {
        QFETCH(QString, language);
        QFETCH(int, code);
        QFETCH(QString, expected);
        Translator translator(language);
        translator.setupLanguages();
        QCOMPARE(SystemError::text(code), expected);
    }

    // Every reason a backup, a load or a restore meets on a file or a folder has its Russian
    // row, keyed by the system's own English text.
    void russianRowForEveryFileError()
    {
        Translator translator(QStringLiteral("ru"));
        translator.setupLanguages();
        const int codes[] = {EACCES, EPERM,  ENOENT, EISDIR,     ENOTDIR,      EROFS,  EIO,
                             ELOOP,  ENOSPC, EEXIST, EFBIG,      ENAMETOOLONG, EDQUOT, EMFILE,
                             ENFILE, ENOMEM, EBUSY,  ENOTEMPTY,  EXDEV,        EBADF,  ETXTBSY,
                             ENXIO,  ENODEV, EINVAL, EOPNOTSUPP, ESTALE,       EUCLEAN};
        for (const int code : codes) {
            const QString english = SystemError::english(code);
            QVERIFY2(!english.isEmpty(), qPrintable(QString::number(code)));
            QVERIFY2(SystemError::text(code) != english, qPrintable(english));
        }
    }
};

QTEST_MAIN(tst_SystemError)
#include "tst_systemerror.moc"
