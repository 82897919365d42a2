#pragma once

// The process-wide utility object: date formats derived from the system locale, display values
// written by the settings loader, the image-format cache, the program's one text scrambler, and
// utility operations used everywhere (JSON bodies, template field names, images, the recycle
// bin, the firewall rule, free space, random numbers) together with the formula evaluator.
//
// One instance is created by the entry point before any other thread starts and lives until the
// event loop has returned; every thread reaches it through usefulFunctions::instance(). The
// members are written only before other threads start (constructor, settings loader) and are
// only read afterwards; the one exception is imageFormatCache, filled once under a once-only
// guard. Widget helpers live in ui/widgethelpers.h (no widgets in the core).

#include "core/textscrambler.h"
#include "core/usingleton.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <mutex>

class usefulFunctions
    : public QObject
    , public uSingleton<usefulFunctions>
{
public:
    explicit usefulFunctions(QObject *parent = nullptr);
    ~usefulFunctions() override;

    // --- Formula evaluator -------------------------------------------------------------------
    //
    // The evaluator rewrites text: field references must already be replaced by their values,
    // so the formula holds only numbers, dates (in dateFormat), times ("HH:mm"), the operators
    // "*", "/", "+", "-", parentheses, ";" and the function names SQRT, INT, FRAC, POW, ABS,
    // LN. The innermost, rightmost parenthesised group is evaluated first; "*" and "/" bind
    // before "+" and "-", both left to right. Intermediate values carry 9 decimals.
    //
    // Result contract (callers rely on it):
    //  - A value: a fixed text ("." decimal point, `precision` decimals, rounded half away from
    //    zero), or, when the final value is a date or a number in the locale's form, that text
    //    unchanged.
    //  - An empty result with `error` set: the formula is malformed or meaningless ("[" or "]"
    //    left in it, "(" without ")", date + date, number - date, a failing argument of a
    //    multi-argument group).
    //  - An empty result with `error` still clear: no value could be computed (division by
    //    exactly zero, an operand that is neither number, date nor time, an unknown function or
    //    wrong argument count, a final text that is no number or date, e.g. a lone time).
    // `error` is only ever set to true here; the caller clears it before the call. An empty
    // text is never a value, so callers tell the two apart with isEmpty() and `error`.
    QString calculate(QString formula, int precision, bool &error) const;

    // Value of an expression without parentheses (same contract as calculate).
    QString evaluateArithmetic(QString expression, int precision, bool &error) const;

    // Examines the group whose "(" is at open and ")" at close, and the function name before
    // it. False when the group cannot be evaluated. For a function, value becomes its value and
    // namePos the index of the name's first letter; for a group without a name value is empty.
    bool applyMathFunction(const QString &formula, int open, int close, int &namePos,
                           QString &value) const;

    // The period between the two dates of "date1-date2" in words of the language (mode 3: days
    // only; 2: years only; 4: years and months; else years, months and days). negativeText when
    // date1 is earlier than date2. Empty with error set for "[" / "]" or a missing "-"; empty
    // with error clear when a side is no valid date.
    QString dateDifference(const QString &language, QString expression, int mode,
                           const QString &negativeText, bool &error) const;

    // --- Operations that need the instance ----------------------------------------------------

    // The map as a compact JSON object (no blanks), keys in ascending order.
    QString mapToJson(const QVariantMap &map) const;

    // Field names a document template refers to in its [references].
    QStringList templateFieldNames(const QString &templateText, bool withBranches) const;

    // The template's references that call template functions (not pictures or bar codes).
    QStringList templateFunctionCalls(const QString &templateText) const;

    // Square thumbnail of an image file, encoded in the format of the file's suffix; empty on
    // a missing file, an unreadable image, a picture above BoundedImage::maxPixels (not
    // decoded) or an encoding failure.
    QByteArray squareThumbnail(const QString &path, int side) const;

    // Lower-case names of the writable image formats (filled once, then only read).
    QStringList imageFormats();

    // Root path -> bytes available, for every mounted volume with a device and a size.
    QMap<QString, qint64> volumesFreeSpace() const;

    // Pixel width of a date column in the font (needs a GUI application).
    int dateColumnWidth(const QString &fontFamily, int pointSize, bool wide) const;

    // --- Operations that need no instance -----------------------------------------------------

    // Writes the image no larger than maxSide in either dimension (a copy when it fits). False,
    // writing nothing, for a picture above BoundedImage::maxPixels or one whose size cannot be
    // read before decoding (core/boundedimage.h), and when the target cannot be written whole.
    static bool saveScaledImage(const QString &source, const QString &target, int maxSide,
                                const QByteArray &format);

    // Moves a file or folder to the recycle bin (the platform's trash).
    static bool moveToRecycleBin(const QString &path);

    // Adds the inbound firewall rule allowing the program's executable.
    static void addFirewallRules();

    // A pseudo-random integer from a to b inclusive (the bounds may come in either order).
    static int randomInt(int a, int b);

    // The date format derived from a locale's short date format: day and month names removed,
    // blanks trimmed, "yy" widened to "yyyy". A result without day, month or year, or with an
    // operator character (dates are operands of formulas), falls back to "dd.MM.yyyy".
    static QString deriveDateFormat(const QString &shortFormat);

    // --- Members -------------------------------------------------------------------------------
    QString dateFormat;
    QString dateTimeFormat;
    QString styleSheet;
    QSize iconSize;
    int toolButtonStyle = 0;
    quint8 density = 0;
    quint8 rowHeight = 0;
    quint16 udpPartSize = 0;
    QStringList imageFormatCache;
    TextScrambler scrambler;

private:
    std::once_flag imageFormatsOnce;
};
