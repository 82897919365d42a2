// The formula evaluator: Calculator's building blocks and the evaluator operations of
// usefulFunctions (calculate, evaluateArithmetic, applyMathFunction, dateDifference).

#include "core/calculator.h"

#include "core/mathfunc.h"
#include "core/textfunc.h"
#include "core/usefulfunctions.h"

#include <QLocale>
#include <QStringList>
#include <QTime>

#include <algorithm>
#include <cmath>

namespace Calculator {

// Tries the C notation first and the default locale second, so "1.234" is 1.234 even where the
// point groups thousands, and "1,5" is read only where the locale allows it. Failure gives 0.0, so
// callers that must tell it from a real zero need ok.
double readNumber(const QString &text, bool *ok)
{
    bool good = false;
    double value = text.toDouble(&good);
    if (!good)
        value = QLocale().toDouble(text, &good);
    if (ok)
        *ok = good;
    return good ? value : 0.0;
}

// Accepts the C notation only, unlike readNumber(). On failure *value keeps what it held.
bool isFixedNumber(const QString &text, double *value)
{
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (ok && value)
        *value = v;
    return ok;
}

// Gives the index of the first character that is neither a sign nor a space, or the text's size if
// there is none: 2 for "- 4".
int signRunEnd(const QString &text, int from)
{
    int i = from;
    while (i < text.size() && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-') ||
                               text.at(i).isSpace()))
        ++i;
    return i;
}

// Takes the text as it stands first, then without its run of signs, where an odd number of minus
// signs negates: "--4" is 4 and "+-4" is -4. A text of signs alone is no number.
double readSignedNumber(const QString &text, bool *ok)
{
    bool good = false;
    double value = readNumber(text.trimmed(), &good);
    if (!good) {
        const int end = signRunEnd(text, 0);
        if (end > 0 && end < text.size()) {
            value = readNumber(text.mid(end).trimmed(), &good);
            if (good && text.left(end).count(QLatin1Char('-')) % 2 == 1)
                value = -value;
        }
    }
    if (ok)
        *ok = good;
    return good ? value : 0.0;
}

namespace {

// Adds one unit in the last place to a string of decimal digits.
void incrementDigits(QString &digits)
{
    // The carry moves left through the nines: "199" becomes "200". If every digit was a nine the
    // string grows by one, "999" to "1000".
    for (int i = digits.size() - 1; i >= 0; --i) {
        if (digits.at(i) != QLatin1Char('9')) {
            digits[i] = QChar(digits.at(i).unicode() + 1);
            return;
        }
        digits[i] = QLatin1Char('0');
    }
    digits.prepend(QLatin1Char('1'));
}

} // namespace

// Rounds the shortest decimal text of the value, not its binary form, with halves going away from
// zero. So 1.005 to two decimals gives "1.01", although the stored double lies slightly below
// 1.005.
QString fixedText(double value, int decimals)
{
    if (decimals < 0)
        decimals = 0;
    if (!std::isfinite(value))
        return QString::number(value, 'f', decimals);

    QString text = QString::number(value, 'f', QLocale::FloatingPointShortest);
    const bool negative = text.startsWith(QLatin1Char('-'));
    if (negative)
        text.remove(0, 1);
    const int dot = text.indexOf(QLatin1Char('.'));
    QString whole = dot < 0 ? text : text.left(dot);
    QString fraction = dot < 0 ? QString() : text.mid(dot + 1);

    if (fraction.size() > decimals) {
        const bool roundUp = fraction.at(decimals) >= QLatin1Char('5');
        fraction.truncate(decimals);
        if (roundUp) {
            QString digits = whole + fraction;
            incrementDigits(digits);
            // Split from the right, because a carry can lengthen the whole part: 9.996 to two
            // decimals goes from "999" to "1000", then to "10" and "00".
            whole = digits.left(digits.size() - decimals);
            fraction = digits.right(decimals);
        }
    } else {
        fraction = fraction.leftJustified(decimals, QLatin1Char('0'));
    }

    QString result = fraction.isEmpty() ? whole : whole + QLatin1Char('.') + fraction;
    // A value that rounds to zero loses its minus sign: -0.001 to two decimals is "0.00".
    const bool zero = std::none_of(result.cbegin(), result.cend(), [](QChar ch) {
        return ch > QLatin1Char('0') && ch <= QLatin1Char('9');
    });
    if (negative && !zero)
        result.prepend(QLatin1Char('-'));
    return result;
}

// Writes step results back into an expression, with at most nine decimals and never an exponent,
// whose minus sign would be taken for an operator. Nine decimals always bring a point, so trimming
// zeros stops there and 100 stays "100".
QString shortFixedText(double value)
{
    QString text = fixedText(value, 9);
    if (!std::isfinite(value))
        return text;
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

// The order matters: "5+--3" becomes "5--3" and then "5+3". Longer runs may leave a pair such as
// "+-", which the operand readers resolve.
void normalizeSigns(QString &text)
{
    text.replace(QLatin1String("+-"), QLatin1String("-"));
    text.replace(QLatin1String("--"), QLatin1String("+"));
}

bool isOperator(QChar ch)
{
    return ch == QLatin1Char('*') || ch == QLatin1Char('/') || ch == QLatin1Char('+') ||
           ch == QLatin1Char('-');
}

// Finds the leftmost of two operators of equal rank, so "10-4+3" is worked from the left to 9.
// Signs before the first operand are passed over: in "-3+5" the operator is at 2. Gives -1 when
// neither occurs.
int findOperator(const QString &expression, QChar a, QChar b)
{
    const int from = qMax(1, signRunEnd(expression, 0));
    const int ia = expression.indexOf(a, from);
    const int ib = expression.indexOf(b, from);
    if (ia < 0)
        return ib;
    if (ib < 0)
        return ia;
    return qMin(ia, ib);
}

// Walks left from the operator at pos to just after the previous one. In "2+3*4" with pos 3 it
// stops at the plus and gives 2. Operators inside square brackets do not count; since the walk
// goes backwards, "]" opens a level.
int leftOperandStart(const QString &expression, int pos)
{
    // The signs in front of the first operand are its own, not operators.
    const int first = qMax(1, signRunEnd(expression, 0));
    int depth = 0;
    for (int i = pos - 1; i >= first; --i) {
        const QChar ch = expression.at(i);
        if (ch == QLatin1Char(']'))
            ++depth;
        else if (ch == QLatin1Char('['))
            depth = qMax(0, depth - 1);
        else if (depth == 0 && isOperator(ch))
            return i + 1;
    }
    return 0;
}

int rightOperandEnd(const QString &expression, int pos)
{
    // Signs right after the operator belong to the operand: in "2*-3+1" with pos 1 the scan starts
    // at 3 and ends at 4, giving "-3".
    int i = signRunEnd(expression, pos + 1);
    int depth = 0;
    for (; i < expression.size(); ++i) {
        const QChar ch = expression.at(i);
        if (ch == QLatin1Char('['))
            ++depth;
        else if (ch == QLatin1Char(']'))
            depth = qMax(0, depth - 1);
        else if (depth == 0 && isOperator(ch))
            return i;
    }
    return expression.size();
}

QDate readDate(const QString &text, const QString &dateFormat)
{
    return QDate::fromString(text.trimmed(), dateFormat);
}

// Turns "01:30" into 90. *minutes is written only on success.
bool readTimeMinutes(const QString &text, int *minutes)
{
    const QTime time = QTime::fromString(text.trimmed(), QStringLiteral("HH:mm"));
    if (!time.isValid())
        return false;
    *minutes = time.hour() * 60 + time.minute();
    return true;
}

} // namespace Calculator

using namespace Calculator;

namespace {

// An operand of "+" or "-": a number (times count as their minutes) or a date.
struct AdditiveOperand
{
    bool valid = false;
    bool isDate = false;
    double number = 0;
    QDate date;
};

// The order of the attempts decides: text that reads as a number is never tried as a date. Times
// are tried last and become plain minutes, so "01:30+15" gives 105, not a time.
AdditiveOperand readAdditiveOperand(const QString &text, const QString &dateFormat)
{
    AdditiveOperand operand;
    bool ok = false;
    operand.number = readSignedNumber(text, &ok);
    if (ok) {
        operand.valid = true;
        return operand;
    }
    operand.date = readDate(text, dateFormat);
    if (operand.date.isValid()) {
        operand.valid = operand.isDate = true;
        return operand;
    }
    int minutes = 0;
    if (readTimeMinutes(text, &minutes)) {
        operand.valid = true;
        operand.number = minutes;
    }
    return operand;
}

// Whole days of a number for date arithmetic; false when it is too large to mean a date.
bool wholeDays(double number, qint64 *days)
{
    // Written as a negated comparison so that NaN is refused too. The limit also keeps the cast to
    // qint64 in range. Fractions are cut toward zero, so 2.9 means 2 days.
    if (!(std::fabs(number) < 1e12))
        return false;
    *days = static_cast<qint64>(std::trunc(number));
    return true;
}

// Result of one step of a pass: the value text, or the reason the evaluation ends.
struct StepResult
{
    // Both Empty and Error end the evaluation without a result; only Error also raises the
    // caller's error flag.
    enum Kind { Value, Empty, Error } kind = Value;
    QString value;
};

// An operand that cannot be read counts as 0, so as a divisor it ends the evaluation with an empty
// result. Each step is rounded to nine decimals: 1/3*3 passes through 0.333333333 and gives
// 0.999999999.
StepResult multiplicativeStep(const QString &left, const QString &right, QChar op)
{
    const double a = readSignedNumber(left);
    const double b = readSignedNumber(right);
    if (op == QLatin1Char('/')) {
        if (b == 0)
            return {StepResult::Empty, {}};
        return {StepResult::Value, shortFixedText(a / b)};
    }
    return {StepResult::Value, shortFixedText(a * b)};
}

// direction is 1 or -1. The new date is written in the same format it was read with, so that the
// next step of the pass can read it again.
StepResult movedDate(const QDate &date, double number, int direction, const QString &format)
{
    qint64 days = 0;
    if (!wholeDays(number, &days))
        return {StepResult::Empty, {}};
    const QDate moved = date.addDays(direction * days);
    if (!moved.isValid())
        return {StepResult::Empty, {}};
    return {StepResult::Value, moved.toString(format)};
}

StepResult additiveStep(const QString &leftText, const QString &rightText, QChar op,
                        const QString &dateFormat)
{
    const AdditiveOperand left = readAdditiveOperand(leftText.trimmed(), dateFormat);
    if (!left.valid)
        return {StepResult::Empty, {}};
    const AdditiveOperand right = readAdditiveOperand(rightText.trimmed(), dateFormat);
    if (!right.valid)
        return {StepResult::Empty, {}};

    if (op == QLatin1Char('+')) {
        // Two dates have no sum, so this is an error; a date and a number may stand in either
        // order.
        if (left.isDate && right.isDate)
            return {StepResult::Error, {}};
        if (left.isDate)
            return movedDate(left.date, right.number, 1, dateFormat);
        if (right.isDate)
            return movedDate(right.date, left.number, 1, dateFormat);
        return {StepResult::Value, shortFixedText(left.number + right.number)};
    }
    // Counts from the right date to the left: 10 March minus 1 March is 9, and the reverse is -9.
    if (left.isDate && right.isDate)
        return {StepResult::Value, QString::number(right.date.daysTo(left.date))};
    if (left.isDate)
        return movedDate(left.date, right.number, -1, dateFormat);
    if (right.isDate)
        return {StepResult::Error, {}};
    return {StepResult::Value, shortFixedText(left.number - right.number)};
}

// Runs one pass (multiplicative or additive) over the expression. False when the evaluation
// ends early; error is set for the steps that are errors.
template<typename Step> bool runPass(QString &expression, QChar a, QChar b, bool &error, Step step)
{
    // The search starts afresh each time because the replacement shifts all later positions:
    // "2*3*4" becomes "6*4", then "24". A negative result at the front is not split again, since
    // findOperator() skips its sign.
    for (int pos = findOperator(expression, a, b); pos >= 0; pos = findOperator(expression, a, b)) {
        const int start = leftOperandStart(expression, pos);
        const int end = rightOperandEnd(expression, pos);
        const StepResult result = step(expression.mid(start, pos - start),
                                       expression.mid(pos + 1, end - pos - 1), expression.at(pos));
        if (result.kind == StepResult::Error)
            error = true;
        if (result.kind != StepResult::Value)
            return false;
        expression.replace(start, end - start, result.value);
    }
    return true;
}

// The function name before the "(" at open: ASCII and non-ASCII letters only.
QString functionNameBefore(const QString &formula, int open)
{
    // Walks back over letters, so "2+SQRT(" gives "SQRT". The name is empty when an operator, a
    // digit or the start of the formula comes before the parenthesis.
    int start = open;
    while (start > 0) {
        const QChar ch = formula.at(start - 1);
        const bool asciiLetter = (ch >= QLatin1Char('A') && ch <= QLatin1Char('Z')) ||
                                 (ch >= QLatin1Char('a') && ch <= QLatin1Char('z'));
        if (!asciiLetter && !(ch.unicode() > 127 && ch.isLetter()))
            break;
        --start;
    }
    return formula.mid(start, open - start);
}

// FRAC(a; p): the first p decimals of the fraction of a, as digits without leading zeros.
// The fraction's digits are those of |a|; a fraction that rounds to nothing gives "0".
QString fractionDigits(double a, double p)
{
    // A p that is not finite is caught first, as casting it to int would be undefined. The rest is
    // cut to 0..20.
    const int decimals = std::isfinite(p) ? int(qBound(0.0, std::trunc(p), 20.0)) : 0;
    if (decimals == 0 || !std::isfinite(a))
        return QStringLiteral("0");
    QString text = fixedText(std::fabs(a - std::trunc(a)), decimals);
    // Drops the "0." in front, which is always there in this form because decimals is at least 1.
    // For a = 2.05 and p = 2 the text "0.05" leaves "05", then "5".
    text.remove(0, 2);
    while (text.startsWith(QLatin1Char('0')))
        text.remove(0, 1);
    // "1.00" (a fraction rounded up to one) leaves nothing as well.
    return text.isEmpty() ? QStringLiteral("0") : text;
}

// Any name but the three tested is taken as LN, so the caller must have checked it, and a further
// one-argument function needs its own branch here. INT cuts toward zero: -2.7 gives "-2".
QString oneArgumentValue(const QString &name, double x)
{
    if (name == QLatin1String("SQRT"))
        return fixedText(std::sqrt(x), 9);
    if (name == QLatin1String("INT"))
        return fixedText(std::trunc(x), 0);
    if (name == QLatin1String("ABS"))
        return fixedText(std::fabs(x), 9);
    return fixedText(std::log(x), 9); // LN
}

} // namespace

// Two passes give the precedence: "2+3*4" becomes "2+12", then "14". Parentheses must be resolved
// beforehand. error is only ever raised here, never cleared, so the caller sets it to false first.
// An empty result with error still false means that no value could be formed.
QString usefulFunctions::evaluateArithmetic(QString expression, int precision, bool &error) const
{
    const bool multiplied = runPass(
        expression, QLatin1Char('*'), QLatin1Char('/'), error,
        [](const QString &l, const QString &r, QChar op) { return multiplicativeStep(l, r, op); });
    if (!multiplied)
        return {};
    const QString format = dateFormat;
    const bool added = runPass(expression, QLatin1Char('+'), QLatin1Char('-'), error,
                               [&format](const QString &l, const QString &r, QChar op) {
                                   return additiveStep(l, r, op, format);
                               });
    if (!added)
        return {};

    double value = 0;
    if (isFixedNumber(expression, &value))
        return fixedText(value, precision);
    // A value left with a run of signs in front ("--4", "- 4") is still a fixed number.
    const int signs = signRunEnd(expression, 0);
    if (signs > 0 && signs < expression.size() && isFixedNumber(expression.mid(signs), &value))
        return fixedText(expression.left(signs).count(QLatin1Char('-')) % 2 ? -value : value,
                         precision);
    bool localeNumber = false;
    QLocale().toDouble(expression, &localeNumber);
    // A number in the locale's notation or a single date is returned as written, without applying
    // precision.
    if (localeNumber || readDate(expression, dateFormat).isValid())
        return expression;
    return {};
}

// Has three outcomes: false ends the evaluation, true with a value means a function was applied
// and namePos moved to its name, and true with an empty value marks a plain group that calculate()
// evaluates itself.
bool usefulFunctions::applyMathFunction(const QString &formula, int open, int close, int &namePos,
                                        QString &value) const
{
    value.clear();
    const QString inner = formula.mid(open + 1, close - open - 1);
    const QStringList args = inner.split(QLatin1Char(';'), Qt::KeepEmptyParts);
    const QString name = functionNameBefore(formula, open).toUpper();
    // Without a name only a single expression makes sense; "(1;2)" is refused.
    if (name.isEmpty())
        return args.size() <= 1;

    const MathFunc functions;
    // An unknown name yields -1, which no argument count can equal, since split() returns at least
    // one part.
    if (functions.arity.value(name, -1) != args.size())
        return false;

    if (args.size() == 1) {
        // A separate flag, so an error inside the argument gives an empty result without raising
        // the caller's error.
        bool ownError = false;
        const QString argument = evaluateArithmetic(inner, 9, ownError);
        if (ownError)
            return false;
        value = oneArgumentValue(name, readNumber(argument));
    } else {
        // evaluateArguments() has already turned both arguments into values, so they are only read
        // here. One that came out empty fails to read and ends the evaluation.
        bool okA = false;
        bool okB = false;
        const double a = readNumber(args.at(0), &okA);
        const double b = readNumber(args.at(1), &okB);
        if (!okA || !okB)
            return false;
        value = name == QLatin1String("FRAC") ? fractionDigits(a, b) : fixedText(std::pow(a, b), 9);
    }
    namePos = open - name.size();
    return true;
}

namespace {

// Evaluates every argument of a group with two or more arguments in place; false (with the
// caller's flag set) when one of them fails with the flag.
bool evaluateArguments(const usefulFunctions &self, QString &formula, int open, int &close,
                       bool &error)
{
    const QString inner = formula.mid(open + 1, close - open - 1);
    QStringList args = inner.split(QLatin1Char(';'), Qt::KeepEmptyParts);
    // A single argument is left alone; applyMathFunction() or calculate() evaluates it later.
    if (args.size() < 2)
        return true;
    for (QString &arg : args) {
        arg = self.evaluateArithmetic(arg.trimmed(), 9, error);
        if (error)
            return false;
    }
    const QString values = args.join(QLatin1Char(';'));
    formula.replace(open + 1, close - open - 1, values);
    // The closing parenthesis has moved because the values differ in length from their
    // expressions: "(1+1;3)" becomes "(2.000000000;3.000000000)".
    close = formula.indexOf(QLatin1Char(')'), open);
    return true;
}

} // namespace

// Resolves the groups from the inside out, replacing each by its value in the text until no
// parenthesis is left. "2*(3+SQRT(16))" becomes "2*(3+4.000000000)", then "2*7.000000000", then 14
// in the wanted precision. Inner values keep nine decimals; precision applies only to the final
// one.
QString usefulFunctions::calculate(QString formula, int precision, bool &error) const
{
    if (formula.contains(QLatin1Char('[')) || formula.contains(QLatin1Char(']'))) {
        error = true;
        return {};
    }
    for (;;) {
        // No other "(" follows the last one, so the next ")" is its partner.
        const int open = formula.lastIndexOf(QLatin1Char('('));
        if (open < 0) {
            normalizeSigns(formula);
            return evaluateArithmetic(formula, precision, error);
        }
        int close = formula.indexOf(QLatin1Char(')'), open);
        if (close < 0) {
            error = true;
            return {};
        }
        if (!evaluateArguments(*this, formula, open, close, error))
            return {};

        int namePos = open;
        QString value;
        if (!applyMathFunction(formula, open, close, namePos, value))
            return {};
        // The function's name is replaced along with its parentheses. Doubled signs this may
        // create are settled in a later round or before the final evaluation.
        if (!value.isEmpty()) {
            formula.replace(namePos, close - namePos + 1, value);
            continue;
        }

        QString inner = formula.mid(open + 1, close - open - 1);
        normalizeSigns(inner);
        const QString groupValue = evaluateArithmetic(inner, 9, error);
        if (error)
            return {};
        // A negative group value can meet a sign in front of it: "5-(2-4)" becomes
        // "5--2.000000000", then "5+2.000000000".
        formula.replace(open, close - open + 1, groupValue);
        normalizeSigns(formula);
    }
}

QString usefulFunctions::dateDifference(const QString &language, QString expression, int mode,
                                        const QString &negativeText, bool &error) const
{
    if (expression.contains(QLatin1Char('[')) || expression.contains(QLatin1Char(']'))) {
        error = true;
        return {};
    }
    // The first minus sign after the first character separates the two dates.
    const int minus = expression.indexOf(QLatin1Char('-'), 1);
    if (minus < 0) {
        error = true;
        return {};
    }
    const QDate first = readDate(expression.left(minus), dateFormat);
    const QDate second = readDate(expression.mid(minus + 1), dateFormat);
    // An unreadable date gives an empty result without raising error, unlike a missing separator.
    if (!first.isValid() || !second.isValid())
        return {};
    if (first < second)
        return negativeText;

    TextFunc words;
    // Mode 3 takes the whole span as days, so no split into years and months is needed.
    if (mode == 3)
        return words.periodInWords(language, 0, 0, second.daysTo(first), 3);

    // Subtracts field by field and borrows from the next larger unit. For 10 March 2024 and 20
    // November 2023, 1 year and -8 months become 0 years and 4 months; -10 days then borrow a
    // month, leaving 3 months and 20 days.
    int years = first.year() - second.year();
    int months = first.month() - second.month();
    if (months < 0) {
        --years;
        months += 12;
    }
    int days = first.day() - second.day();
    if (days < 0) {
        // Borrowing from zero months takes a year: 15 January 2024 and 20 January 2023 give 0
        // years, 11 months and 26 days.
        if (--months < 0) {
            months = 11;
            --years;
        }
        // The borrowed month has the length of the second date's month, 30 days for November.
        days += second.daysInMonth();
    }
    return words.periodInWords(language, years, months, days, mode);
}
