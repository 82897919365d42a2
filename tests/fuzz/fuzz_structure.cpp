// Fuzzes the structure-file reader: the compressed file through the capped decompression, then
// the structure JSON through the object, field and form readers, and every loaded form through
// its writers and its copy. The first byte picks what the rest is: odd, the raw bytes of a
// structure file; even, structure JSON text, stored compressed first so that it reaches the
// readers behind the decompression.

#include "tools/structurefile.h"

#include "forms/omform.h"
#include "forms/omformlink.h"
#include "forms/omformres.h"
#include "model/omobject.h"
#include "services/zidozip.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

const QString &scratchFile()
{
    static QTemporaryDir dir;
    static const QString path = dir.filePath(QStringLiteral("Zodi6_0.rst"));
    return path;
}

void exerciseForms(const StructureFile &structure)
{
    for (omForm *form : structure.forms) {
        form->toJson();
        form->toXml();
        form->hasSafeFolderName();
        if (form->t == omForm::TypeResults) {
            const auto *res = static_cast<const omFormRes *>(form);
            std::unique_ptr<omFormRes> copy(res->deepCopy());
            if (copy->toJson() != form->toJson())
                std::abort();
            res->postConditions();
            res->hasMalformedPostConditions();
            for (const QString &condition : res->postConditions())
                res->splitCondition(condition);
            for (const omFormResResField *column : res->RL) {
                for (const omFormResResFieldCalc *term : column->CA) {
                    term->conditions();
                    term->dateFieldRef();
                }
            }
            for (const omFormResPostCalc *post : res->PC)
                post->formulaRefs();
            if (!structure.objects.isEmpty())
                res->columnNames(structure.objects.first());
        } else if (form->t == omForm::TypeTable) {
            std::unique_ptr<omFormLink> copy(static_cast<const omFormLink *>(form)->deepCopy());
            copy->toXml();
        }
    }
}

} // namespace

// Qt 5.15's QJsonDocument::fromJson leaks the values it had parsed when some malformed texts
// fail (reproduced with Qt alone); that is not this reader's leak.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:QJsonDocument::fromJson\n";
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    static const bool installed = (qInstallMessageHandler(quiet), true);
    (void)installed;
    if (size < 1 || size > (1 << 20))
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), int(size - 1));
    QFile file(scratchFile());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(data[0] % 2 ? rest : qCompress(rest, 1));
    file.close();

    // The cap is small here so that inputs that claim or inflate to large texts hit it.
    const QString text = zidoZip::readCompressedText(scratchFile(), 1 << 22);
    StructureFile structure;
    if (!text.isEmpty() && structure.load(text))
        exerciseForms(structure);
    return 0;
}
