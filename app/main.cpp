#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    std::printf("Zido manager 6.0.6: start-up is not built yet; nothing to serve.\n");
    return 0;
}
