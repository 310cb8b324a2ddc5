// Benchmark entry point with a headless Qt application. It starts the way
// the programs do (huge pages where the kernel gives them on request), so
// that a request costs here what it costs there.
#include "app/program_setup.h"

#include <QGuiApplication>
#include <benchmark/benchmark.h>

#include <cstdlib>

int main(int argc, char** argv) {
    loom::restartWithLargePages(argv);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
