#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The files attached to records, as the file server and the project servers' code-46 requests
// serve them. They lie in the "_files" folder of a project folder: one folder per object id, in
// it one folder per record id (both decimal), each file's thumbnail beside it as the name
// followed by "~~".
//
// Requests and answers are JSON objects of string values. Request keys: "code" ("1" get, "2"
// which exist, "3" store, "4" delete), "db", "objId", "rid", "fn" (for "2" names joined by ":"),
// "th" (get only: non-zero asks for the thumbnail) and "cont64" (store only: Base64 content).
// Answers always echo "code", "objId" and "rid"; error values are "-1" (missing file or folder,
// or a name that is not accepted), "-2" (no thumbnail could be made) and "-3" (the file could
// not be written); a delete reports the system's error texts joined by ", ".
//
// Everything here is stateless and runs in the caller's thread with blocking file access. The
// file server's thread and every project server's thread use the same folders without a lock.
class AttachedFiles
{
public:
    // The two servers answer alike except where noted.
    enum class Flavour {
        FileServer,   // store answers "code" "1"; delete tries both removals even when the
                      // file is missing
        ProjectServer // store answers "code" "3"; delete of a missing file answers "-1"
    };

    struct Request
    {
        int code = 0;
        QString db;
        int objId = 0;
        int rid = 0;
        QString fn;
        bool thumbnail = false;
        QString cont64;
    };

    // Reads a request body. False (the request gets no answer) when the text is not a JSON
    // object, when "code", "db", "objId", "rid" or "fn" (and for get "th") is missing, or when
    // the code is not 1 to 4. Values that are not JSON strings read as empty texts; numbers that
    // are not decimal read as 0.
    static bool parseRequest(const QByteArray &json, Request *request);

    // A relative path of plain names below a folder: no root, no drive, no ".." part.
    static bool isRelativeName(const QString &name);

    // The "_files" folder of the project folder db under projectsRoot (it need not exist yet:
    // only a store makes it, with the record's folders). Empty when db is not a plain name or no
    // such project folder exists: the projects folder itself never takes the project's place.
    static QString filesDir(const QString &projectsRoot, const QString &db);

    // Largest file content that travels: a store's decoded content, a get's file or thumbnail
    // (a larger file is answered as unreadable). Its Base64 text together with the other keys
    // fits in the 64 MiB that a frame or a packet payload may carry.
    static constexpr qint64 maxContentSize = 47 * 1024 * 1024;
    static constexpr qint64 maxBase64Size(qint64 contentSize) { return (contentSize + 2) / 3 * 4; }

    // Decodes "cont64" into content; false, leaving content empty, when the text is longer than
    // the Base64 of maxSize bytes (checked before anything is decoded).
    static bool decodeContent(const QString &cont64, QByteArray *content,
                              qint64 maxSize = maxContentSize);

    // The answers. An empty filesDir stands for a project that is not accepted: nothing is then
    // created and the request is answered as one for a missing file. Only a store makes folders;
    // a get, a look-up or a delete whose folders are missing answers as for a missing file.
    static QVariantMap get(const QString &filesDir, int objId, int rid, const QString &fn,
                           bool thumbnail);
    static QVariantMap exist(const QString &filesDir, int objId, int rid, const QStringList &names);
    // contentAccepted false (content too large) answers "-3" without writing anything.
    static QVariantMap store(const QString &filesDir, int objId, int rid, const QString &fn,
                             const QByteArray &content, bool contentAccepted, Flavour flavour);
    static QVariantMap remove(const QString &filesDir, int objId, int rid, const QString &fn,
                              Flavour flavour);

    // Dispatches a parsed request to the four answers above.
    static QVariantMap answer(const QString &filesDir, const Request &request, Flavour flavour);

    // "fn" of "which exist" cut at ":", empty parts dropped.
    static QStringList splitNames(const QString &fn);

    // The compact JSON text of an answer (UTF-8).
    static QByteArray toJson(const QVariantMap &answer);

    // Thumbnails are scaled to at most this many pixels on their longer side.
    static constexpr int thumbnailSide = 94;
    static QString thumbnailName(const QString &fn) { return fn + QStringLiteral("~~"); }
};
