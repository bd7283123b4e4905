// Bringing the cassette's menu up before a job.
#include "jobs/dump_thread.h"
#include "link/reader_link.h"

namespace {

constexpr uint8_t MENU_UP = 0x2A;
constexpr uint8_t PORT_LOCKED = 0xFF;
constexpr uint8_t MENU_COMMAND = 4;
constexpr int MENU_RETRIES = 63;

}  // namespace

bool DumpThread::init_menu() {
    // Every exchange of the start-up counts: a port answer that did not come
    // back is no answer, and an ID that did not come back is not shown.
    const LinkStep step;
    auto lost = [&] { return link_lost(step); };

    bus_init();
    if (lost()) return false;
    const int8_t ready = port_menu_ready();
    if (lost()) return false;
    if (ready != 1) {
        wait_ms(100);
        emit set_progress(0, 1);
        uint8_t answer = port_command(MENU_COMMAND);
        if (lost()) return false;
        int count = 0;
        while (answer != MENU_UP) {
            wait_ms(300);
            ++count;
            emit set_progress(count, MENU_RETRIES);
            if (count == MENU_RETRIES) {
                emit err(tr("Initial menu failed. please try agian."));
                return false;
            }
            if (port_status == PORT_LOCKED) {
                emit err(tr("Velmora cassette locked,please reinsert cassette or usb cable."));
                return false;
            }
            answer = port_command(MENU_COMMAND);
            if (lost()) return false;
        }
    }
    flash_reset(0xC0);
    flash_reset(0xE0);
    if (lost()) return false;
    flash_read_id(0xC0);
    if (lost()) return false;
    emit ok(tr("Flash0 id:") + QString::number(flash_id, 16));
    flash_read_id(0xE0);
    if (lost()) return false;
    emit ok(tr("Flash1 id:") + QString::number(flash_id, 16));
    flash_reset(0xC0);
    flash_reset(0xE0);
    if (lost()) return false;
    emit ok("Initial menu success.");
    return true;
}
