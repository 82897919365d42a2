#pragma once

// The texts of results forms that name columns and fields in square brackets: condition lists
// ("[a]=1,[b]>2") and formulas ("[a]+[b]"). A condition is "[", a name, "]", one of the
// operators ">=", "<=", ">", "<", "=", "!=" right after the "]", and a value that ends at the
// next ","; text between a "," and the next "[" is ignored.

#include <QString>
#include <QStringList>

namespace ConditionText {

// The conditions of a list, trimmed, repeats removed (the first stays). Empty when the text holds
// no complete "[...]" pair or when a "]" is not followed by an operator.
QStringList list(const QString &text);

// Name, operator and value of one condition: always three texts. The first "[" and the next "]"
// enclose the name; the operator is the first of the operators (in the order above) that the
// text after "]" begins with, else empty; the value is the rest, untrimmed. Three empty texts
// when there is no "[...]" pair.
QStringList split(const QString &condition);

// True when split() cannot give a usable condition: no name, no operator, a "[" inside the name,
// or a value that itself begins with an operator ("[a]<>5" splits as "<" and ">5", "[a]==1" as
// "=" and "=1"). Such a condition must be refused, not applied as it splits.
bool isMalformed(const QString &condition);

// True when a non-blank condition list yields no condition, or one of its conditions is malformed.
bool isMalformedList(const QString &text);

// The texts between each "[" and the next "]", scanning on after each "]", in order of appearance.
QStringList bracketed(const QString &text);

} // namespace ConditionText
