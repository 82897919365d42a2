#pragma once

// A project's structure file read the way a project server loads it: the compressed JSON
// {"ver", "OO": {"seq", "OL"}, "VF"}, one omObject per element of "OL" and one form per usable
// element of "VF". Used by the structure tools and the structure-file fuzz target.

#include <QList>
#include <QString>
#include <QStringList>

class omForm;
class omObject;

class StructureFile
{
public:
    StructureFile() = default;
    ~StructureFile();
    StructureFile(const StructureFile &) = delete;
    StructureFile &operator=(const StructureFile &) = delete;

    // Reads a compressed structure file ("Zodi6_0.rst"); false with error set when it cannot be
    // read or its contents cannot be loaded.
    bool readFile(const QString &path);
    // Loads structure JSON text. The rules are the loader's: "ver" must be "6.0" (null counts
    // as "6.0"), "OO"."seq" must not be null, and there must be at least one object.
    bool load(const QString &text);

    // A readable summary: objects with their fields, fields by type, forms by type.
    QString summary() const;

    QString error;
    QString ver;
    QStringList seq;
    QList<omObject *> objects;
    QList<omForm *> forms;
    // "VF" elements left out: without type, id or name, or of a type that names no form.
    int skippedForms = 0;

private:
    void clear();
};
