// velmora-demo: the window over a simulated reader with a demo cassette, for
// trying the program without the hardware.
#include <QApplication>
#include <cstdio>

#include "sim/demo_cassette.h"
#include "ui/gui.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setStyle("plastique");

    // run_window lets any job end before it returns, so nothing uses the
    // reader or the stand-in firmware by the time the set-up is taken back.
    DemoSetup demo;
    if (!demo.letter) {
        std::fprintf(stderr, "velmora-demo: no free drive letter for the simulated reader\n");
        return 1;
    }
    return run_window();
}
