/*
 * Fills the name-to-argument-count table in the constructor, so each object builds its own copy of
 * the six entries.
 */
#include "core/mathfunc.h"

MathFunc::MathFunc(QObject *parent)
    : QObject(parent)
{
    arity.insert(QStringLiteral("SQRT"), 1);
    arity.insert(QStringLiteral("INT"), 1);
    arity.insert(QStringLiteral("FRAC"), 2);
    arity.insert(QStringLiteral("POW"), 2);
    arity.insert(QStringLiteral("ABS"), 1);
    arity.insert(QStringLiteral("LN"), 1);
}

MathFunc::~MathFunc() = default;
