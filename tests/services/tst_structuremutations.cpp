// Deterministic fuzzing of the structure-file reader: fixed-seed mutations of the committed
// compressed structure file and of its JSON text, each read as a project server reads it
// (capped decompression, objects, forms) and written again. Nothing may crash, leak or grow
// beyond the cap; the sanitizers watch every run.

#include "services/zidozip.h"
#include "tests/support/formfixture.h"

#include "forms/omformlink.h"
#include "forms/omformres.h"
#include "model/omobject.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <random>

namespace {

// Each row makes 1500 rounds: mutate() damages a copy of the input, the result is written to a
// temporary file, and readStructure() loads it and exercises the objects and forms it yields. One
// generator per row, seeded from the row, supplies all the choices, so a failing round comes back
// with the same bytes on the next run. The reader's warnings are counted in this global, since a
// Qt message handler is a plain function and can carry no state of its own.
int warnings = 0;

// Nothing is passed on to the previous handler, so other messages are dropped while this one is
// installed. The match is by the start of the text: a new wording in the reader would leave the
// count at 0 and fail the first row.
void countZipWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg && message.startsWith(QLatin1String("Compressed text file")))
        ++warnings;
}

// Applies one to four random edits to its own copy. An empty alphabet means that new bytes may
// have any value; otherwise they are picked from it. The order and number of random() calls are
// part of the result, so changing them gives other mutations for the same seed.
QByteArray mutate(QByteArray bytes, std::mt19937 &random, const QByteArray &alphabet)
{
    const int edits = 1 + int(random() % 4);
    // An edit may leave nothing, and the modulo by the size below would then divide by zero.
    for (int i = 0; i < edits && !bytes.isEmpty(); ++i) {
        const int at = int(random() % uint(bytes.size()));
        const char c = alphabet.isEmpty() ? char(random() & 0xff)
                                          : alphabet.at(int(random() % uint(alphabet.size())));
        switch (random() % 6) {
        case 0:
            bytes[at] = char(bytes.at(at) ^ (1 << (random() % 8)));
            break;
        case 1:
            bytes[at] = c;
            break;
        case 2:
            // Removes 1 to 16 bytes; QByteArray stops at the end if fewer are left.
            bytes.remove(at, 1 + int(random() % 16));
            break;
        case 3:
            bytes.insert(at, c);
            break;
        case 4:
            bytes.truncate(at);
            break;
        default:
            // Repeats a piece of up to 32 bytes from elsewhere, which can duplicate keys or nest
            // brackets in the JSON.
            bytes.insert(at, bytes.mid(int(random() % uint(bytes.size())), 32));
            break;
        }
    }
    return bytes;
}

// Reads a structure file as the loader does and uses what it gives.
void readStructure(const QString &path)
{
    const QString text = zidoZip::readCompressedText(path, 1 << 22);
    // Text that does not parse gives a null document and so an empty object; the missing arrays
    // then read as empty and both loops do nothing.
    const QJsonObject root = QJsonDocument::fromJson(text.toUtf8()).object();
    QList<std::shared_ptr<omObject>> objects;
    for (const QJsonValue &value : root.value("OO").toObject().value("OL").toArray()) {
        auto object = std::make_shared<omObject>(-1, QString(), -1);
        object->fromJson(value.toObject());
        object->toJson();
        objects << object;
    }
    for (const QJsonValue &value : root.value("VF").toArray()) {
        std::unique_ptr<omForm> form(FormFixture::loadForm(value.toObject()));
        if (!form)
            continue;
        // Taken before the form is released, as the reference its copy is compared with.
        const QJsonObject json = form->toJson();
        form->toXml();
        if (form->t == omForm::TypeResults) {
            auto *res = static_cast<omFormRes *>(form.get());
            std::unique_ptr<omFormRes> copy(res->deepCopy());
            // The original goes first, so a copy that still pointed into it would touch freed
            // memory in the calls below and be caught by the sanitizers.
            form.reset();
            QCOMPARE(copy->toJson(), json);
            copy->hasMalformedPostConditions();
            for (const QString &condition : copy->postConditions())
                copy->splitCondition(condition);
            // A file may yield forms but no objects, so the call is made with a null object as
            // well.
            copy->columnNames(objects.isEmpty() ? nullptr : objects.first().get());
        } else if (form->t == omForm::TypeTable) {
            std::unique_ptr<omFormLink> copy(static_cast<omFormLink *>(form.get())->deepCopy());
            form.reset();
            QCOMPARE(copy->toJson(), json);
        }
    }
}

} // namespace

class tst_structuremutations : public QObject
{
    Q_OBJECT

private slots:
    void mutatedFiles_data();
    void mutatedFiles();
};

void tst_structuremutations::mutatedFiles_data()
{
    QTest::addColumn<bool>("compressedBytes");
    QTest::addColumn<uint>("seed");
    QTest::newRow("bytes of the compressed file") << true << 20261215u;
    QTest::newRow("JSON text behind the compression") << false << 20261216u;
}

void tst_structuremutations::mutatedFiles()
{
    QFETCH(bool, compressedBytes);
    QFETCH(uint, seed);
    QFile fixture(FormFixture::path("Zodi6_0.rst"));
    QVERIFY(fixture.open(QIODevice::ReadOnly));
    const QByteArray rst = fixture.readAll();
    const QByteArray json = QJsonDocument(FormFixture::structure()).toJson(QJsonDocument::Compact);
    // Mostly JSON punctuation, digits and letters of literals, escapes and keys, so that many
    // edits hit the structure and not just the text inside strings.
    const QByteArray jsonAlphabet("{}[]\",:-01279 .abtnFVO\\");
    QTemporaryDir dir;
    const QString path = dir.filePath("Zodi6_0.rst");
    std::mt19937 random(seed);
    // The counter is global and would otherwise carry the warnings of the first row into the
    // second.
    warnings = 0;
    const QtMessageHandler previous = qInstallMessageHandler(countZipWarnings);
    const int runs = 1500;
    for (int i = 0; i < runs; ++i) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // In the second row the damage is done before compressing, so the file itself stays valid
        // and the mutated JSON gets through to the parser. That is why no warning is expected
        // there.
        file.write(compressedBytes ? mutate(rst, random, QByteArray())
                                   : qCompress(mutate(json, random, jsonAlphabet), 1));
        file.close();
        readStructure(path);
        // A QCOMPARE that fails in readStructure() only returns from that function, so the failure
        // has to be asked for here. Leaving by break still restores the message handler below.
        if (QTest::currentTestFailed())
            break;
    }
    qInstallMessageHandler(previous);
    // Mutated compressed bytes mostly fail to decompress, and each failure says so.
    if (compressedBytes)
        QVERIFY(warnings > runs / 2);
    else
        QCOMPARE(warnings, 0);
}

QTEST_GUILESS_MAIN(tst_structuremutations)
#include "tst_structuremutations.moc"
