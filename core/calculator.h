#pragma once

// Building blocks of the formula evaluator (usefulFunctions::calculate and friends).
//
// The evaluator rewrites text: every step evaluates one part of the formula and puts the
// part's value, as text, in its place. These functions are the building blocks of it:
// reading operands, formatting values, finding the operands of an operator. They keep no
// state and are safe from any thread.

#include <QDate>
#include <QString>

namespace Calculator {

// Reads text as a number: first in the fixed form ("-12.5", "1e3", blanks around ignored, no
// group separators), failing that in the form of the default locale ("12,5" on a Russian
// system). Sets ok accordingly; the value is 0 when both fail.
double readNumber(const QString &text, bool *ok = nullptr);

// True when text reads as a number in the fixed form only.
bool isFixedNumber(const QString &text, double *value = nullptr);

// Index of the first character from `from` on that is neither a blank nor a sign ("+", "-").
// A run of signs belongs to the value after it: "1---3" is 1 - (-(-3)), "3* -4" is 3 * (-4).
int signRunEnd(const QString &text, int from);

// Reads an operand as readNumber does and, failing that, as a run of signs and blanks followed
// by a number: "--4" is 4, "- 4" is -4. Sets ok; the value is 0 when it is no number.
double readSignedNumber(const QString &text, bool *ok = nullptr);

// Fixed text with the given number of decimals: "." as decimal point, "-" as sign, no group
// separators, rounded to nearest with ties away from zero. Rounding works on the shortest
// decimal text that reads back as the same double, so 1.005 rounds to 1.01 as written. A zero
// value never carries a sign. Infinite and undefined values give "inf", "-inf", "nan".
// Negative decimals count as 0.
QString fixedText(double value, int decimals);

// Fixed text with 9 decimals, trailing zeros and then a trailing "." removed: 6, 2.5,
// 0.333333333.
QString shortFixedText(double value);

// Replaces every "+-" by "-", then every "--" by "+" (each over the whole text).
void normalizeSigns(QString &text);

// True for the four operator characters "*", "/", "+", "-".
bool isOperator(QChar ch);

// Index of the earlier of the first a and the first b after the leading signs of the first
// operand (at index 1 or later); -1 when neither.
int findOperator(const QString &expression, QChar a, QChar b);

// The operand left of the operator at pos starts after the first operator character found
// outside brackets walking left from pos - 1 down to index 1 (or to the end of the signs in
// front of the first operand); index 0 when there is none.
int leftOperandStart(const QString &expression, int pos);

// The operand right of the operator at pos ends (exclusive) before the first operator character
// found outside brackets walking right from pos + 1, or at the end of the text. Signs and blanks
// directly after the operator are the operand's sign.
int rightOperandEnd(const QString &expression, int pos);

// Reads text as a date with the format; an invalid date when it is none.
QDate readDate(const QString &text, const QString &dateFormat);

// Reads text as a time "HH:mm" and gives its minutes since midnight; false when it is none.
bool readTimeMinutes(const QString &text, int *minutes);

} // namespace Calculator
