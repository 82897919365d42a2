#pragma once

#include <QString>

class RequestHost;

// The time limit of long operations (query, template and export requests, the list kinds and
// the results-form list): a handler starts a TimeLimit when its work begins and calls finish
// once its answer is built. Up to limitMs the answer goes out as usual; beyond it the answer is
// dropped, a data-log row with action 0 and the seconds taken is written, and the client gets
// the time-out notice (code 3, kind 18). Time is read from Clock, so tests move it.
class TimeLimit
{
public:
    static constexpr qint64 limitMs = 3000;

    TimeLimit();

    qint64 elapsedMs() const;
    bool exceeded() const;

    // "18||;" followed by the translated "Allowed operation time exceeded (code %1)".
    static QString noticeText(int code);
    // The full name of the object, or "?" when the server has no object of that id.
    static QString objectName(const RequestHost *host, int objId);

    // True when the limit was exceeded: the data-log row and the notice have been sent and the
    // caller drops its answer. objectText is the object's name as the data log shows it.
    bool finish(RequestHost *host, unsigned char clientId, bool isInet, unsigned char clientPN,
                int code, const QString &objectText, const QString &recKey = QString(),
                const QString &doc = QString()) const;

private:
    qint64 started;
};
