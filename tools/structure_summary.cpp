// Prints a summary of a project's structure file: its objects with their fields, the fields by
// type and the forms by type.
//
//   zido-structure-summary <Zodi6_0.rst | structure.json>
//
// A file whose name ends in ".json" is read as plain structure JSON, any other file as a
// compressed structure file. Exits with 1 when the structure cannot be loaded.

#include "tools/structurefile.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream err(stderr);
    const QStringList args = app.arguments();
    const QString usage = QStringLiteral(
        "usage: zido-structure-summary <Zodi6_0.rst | structure.json>\n"
        "Prints the objects, their fields, the fields by type and the forms by type of a\n"
        "project's structure file (a name ending in .json is read as plain structure JSON).\n");
    if (args.size() == 2 &&
        (args.at(1) == QLatin1String("--help") || args.at(1) == QLatin1String("-h"))) {
        QTextStream(stdout) << usage;
        return 0;
    }
    if (args.size() != 2) {
        err << usage;
        return 2;
    }
    const QString path = args.at(1);
    StructureFile structure;
    bool loaded = false;
    if (path.endsWith(QLatin1String(".json"), Qt::CaseInsensitive)) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            err << path << ": " << file.errorString() << "\n";
            return 1;
        }
        loaded = structure.load(QString::fromUtf8(file.readAll()));
    } else {
        loaded = structure.readFile(path);
    }
    if (!loaded) {
        err << path << ": " << structure.error << "\n";
        return 1;
    }
    QTextStream(stdout) << structure.summary();
    return 0;
}
