// velmora-client: the window over the reader found among the removable drives.
#include <QApplication>

#include "ui/gui.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // Where no such style is installed the platform's default stays.
    QApplication::setStyle("plastique");
    return run_window();
}
