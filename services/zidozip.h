#pragma once

// The program's compressed files. A compressed text file (the project structure "Zodi6_0.rst")
// is one block in Qt's compressed form: qCompress of the text's UTF-8 bytes at level 9, that is
// a 4-byte big-endian uncompressed size followed by a zlib stream, with no header of its own.
//
// Such files come from outside (a project folder is copied in by users), so reading goes
// through the capped decompression: a truncated, corrupt or oversized file gives the empty text
// and a warning, never a crash or an allocation beyond the cap.

#include <QObject>
#include <QString>

class zidoZip : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // The largest text a compressed text file may hold once decompressed.
    static constexpr qint64 maxTextSize = 64 * 1024 * 1024;

    // The file's text up to its first NUL character. The empty text when the file cannot be
    // opened, does not decompress, or holds (or claims to hold) more than maxSize bytes.
    static QString readCompressedText(const QString &path, qint64 maxSize = maxTextSize);
    // Writes the text compressed; false when the file cannot be opened or written whole.
    static bool writeCompressedText(const QString &path, const QString &text);
};
