// velmora-demo: the window over a simulated reader with a demo cassette, for
// trying the program without the hardware.
#include <QApplication>
#include <cstdio>

#include "platform/volume.h"
#include "sim/demo_cassette.h"
#include "ui/gui.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setStyle("plastique");

    SimReader reader;
    setup_demo_reader(reader);
    const char letter = attach_demo_reader(reader);
    if (!letter) {
        std::fprintf(stderr, "velmora-demo: no free drive letter for the simulated reader\n");
        return 1;
    }
    const int result = run_window();
    // run_window has let any job end, so nothing uses the reader any more.
    detach_volume(letter);
    return result;
}
