// Makes a compressed structure file from readable structure JSON: the JSON is checked, written
// compact and compressed as the program stores it.
//
//   zido-make-structure <structure.json> <Zodi6_0.rst>

#include "services/zidozip.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream err(stderr);
    const QStringList args = app.arguments();
    const QString usage =
        QStringLiteral("usage: zido-make-structure <structure.json> <Zodi6_0.rst>\n"
                       "Compresses a readable structure JSON into a project's structure file.\n");
    if (args.size() == 2 &&
        (args.at(1) == QLatin1String("--help") || args.at(1) == QLatin1String("-h"))) {
        QTextStream(stdout) << usage;
        return 0;
    }
    // The program's own name is the first argument, so two operands make three.
    if (args.size() != 3) {
        err << usage;
        return 2;
    }
    QFile in(args.at(1));
    if (!in.open(QIODevice::ReadOnly)) {
        err << args.at(1) << ": " << in.errorString() << "\n";
        return 1;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(in.readAll(), &parseError);
    // A text that fails to parse gives a null document, so this one test turns away both broken
    // JSON and a valid document whose root is an array. Nothing inside the object is looked at
    // here; the version, sequence and object rules are applied by StructureFile::load().
    if (!doc.isObject()) {
        err << args.at(1) << ": " << parseError.errorString() << "\n";
        return 1;
    }
    // Written from the parsed document, not the input text, so whitespace goes and the keys come
    // out in Qt's sorted order.
    const QString text = QString::fromUtf8(doc.toJson(QJsonDocument::Compact));
    if (!zidoZip::writeCompressedText(args.at(2), text)) {
        err << args.at(2) << ": cannot be written\n";
        return 1;
    }
    return 0;
}
