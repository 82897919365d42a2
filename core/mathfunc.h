#pragma once

// The math functions a formula may call, by upper-case name, with their argument counts.
// The evaluator builds one for every function application and drops it afterwards.

#include <QHash>
#include <QObject>
#include <QString>

class MathFunc : public QObject
{
public:
    explicit MathFunc(QObject *parent = nullptr);
    ~MathFunc() override;

    // Upper-case function name -> number of arguments.
    QHash<QString, int> arity;
};
