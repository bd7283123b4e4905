// "Dump Map" and the map write of "Flash", with the unlock and flash ID steps
// that the ROM flashing repeats.
#include <cstring>

#include "jobs/dump_thread.h"
#include "link/reader_link.h"

namespace {

constexpr int UNLOCK_ATTEMPTS = 3;
constexpr int UNLOCK_RETRY_MS = 100;
constexpr uint32_t MAP_AREA_SIZE = 256;
constexpr uint32_t MAP_FILE_SIZE = 2 * MAP_AREA_SIZE;
constexpr uint16_t MAP_AREA_OFFSET = 0xFF00;
constexpr size_t DUMP_PATH_SIZE = 512;
constexpr size_t LOAD_PATH_SIZE = 8192;

// Both chips back in read mode.
void reset_chips() {
    flash_reset(0xC0);
    flash_reset(0xE0);
}

}  // namespace

bool DumpThread::unlock_step() {
    emit msg("Unlock write...");
    const LinkStep step;
    bool unlocked = port_unlock_write();
    for (int attempt = 1; !unlocked && attempt < UNLOCK_ATTEMPTS; ++attempt) {
        // A port status that did not come back is no refusal to retry.
        if (link_lost(step)) return false;
        wait_ms(UNLOCK_RETRY_MS);
        unlocked = port_unlock_write();
    }
    if (link_lost(step)) return false;
    if (!unlocked) {
        emit err(tr("Unlock write error"));
        return false;
    }
    emit ok(tr("Unlock write success"));
    return true;
}

bool DumpThread::flash_id_check() {
    emit msg("Check flash id...");
    const LinkStep step;
    reset_chips();
    if (link_lost(step)) return false;
    // The second chip is not asked when the first already fails, and an ID
    // that did not come back is neither judged nor shown.
    bool supported = flash_read_id(0xC0) == FLASH_ID_SUPPORTED;
    if (link_lost(step)) return false;
    supported = supported && flash_read_id(0xE0) == FLASH_ID_SUPPORTED;
    if (link_lost(step)) return false;
    if (!supported) {
        emit err(tr("Flash id not support:") + QString::number(flash_id, 16));
        return false;
    }
    emit ok(tr("Flash id supported."));
    reset_chips();
    return !link_lost(step);
}

void DumpThread::dump_map() {
    emit msg(tr("Dump map to: ") + html_of_text(map_file_name));
    char path[DUMP_PATH_SIZE];
    if (!local_path(map_file_name, path, sizeof path) || !unlock_step() || !flash_id_check()) {
        emit error(0);
        return;
    }
    const LinkStep read;
    read_map_area(readback_buffer);
    // Map bytes that did not come back are not saved.
    if (link_lost(read)) {
        emit error(0);
        return;
    }
    // The map has been read by now: a lost reset does not change what is
    // saved, and the next job's menu start-up resets the chips again.
    reset_chips();
    SavedAside aside;
    if (save_file_noting(path, readback_buffer, MAP_FILE_SIZE, &aside) != MAP_FILE_SIZE) {
        emit err(tr("Save file error:") + html_of_text(map_file_name));
        report_saved_aside(aside);
        emit error(0);
        return;
    }
    emit msg(tr("Save file to:") + html_of_text(map_file_name));
    emit error(1);
}

bool DumpThread::write_map() {
    char path[LOAD_PATH_SIZE];
    if (!local_path(map_file_name, path, sizeof path)) return false;
    const uint32_t n = load_file_at(path, rom_buffer, MAP_FILE_SIZE, 0);
    if (n == 0) {
        emit err(tr("Load rom file error"));
        return false;
    }
    // A short file would leave stale buffer bytes to be written as map data.
    if (n < MAP_FILE_SIZE) {
        emit err(tr("Map file must be 512 bytes: ") + html_of_text(map_file_name));
        return false;
    }
    emit ok(QString("Load map (%1) %2 bytes.").arg(html_of_text(map_file_name), QString::number(n)));

    if (!unlock_step() || !flash_id_check()) return false;

    emit msg("Erase map,please wait...");
    const LinkStep erase;
    // The first chip's map area is erased and written through bank 0xD0. A
    // chip that missed a command of its erase reports ready without having
    // erased, so the exchanges are judged before its answer.
    for (uint8_t bank : {0xD0, 0xE0}) {
        const bool erased = flash_erase_map(bank);
        if (link_lost(erase)) return false;
        if (!erased) {
            emit err(tr("Erase map failed."));
            return false;
        }
    }
    emit ok(tr("Erase chip success."));
    reset_chips();
    if (link_lost(erase)) return false;

    emit msg("Flash map,please wait...");
    emit set_progress(0, 1);
    const LinkStep write;
    bus_write_block(0xD0, 0xD0, MAP_AREA_OFFSET, rom_buffer, MAP_AREA_SIZE);
    if (link_lost(write)) return false;
    emit set_progress(1, 2);
    bus_write_block(0xE0, 0xE0, MAP_AREA_OFFSET, rom_buffer + MAP_AREA_SIZE, MAP_AREA_SIZE);
    if (link_lost(write)) return false;
    emit set_progress(2, 2);
    reset_chips();
    if (link_lost(write)) return false;
    emit msg("Flash finished.");

    emit msg("Check map,please wait...");
    emit set_progress(1, 2);
    const LinkStep check;
    read_map_area(readback_buffer);
    // A read-back that did not come back is a mismatch; the compare never
    // runs over bytes that an earlier run left in the buffer. Nothing read
    // counts as the smaller side.
    const bool read_back = !link_lost(check);
    const int order = read_back ? memcmp(readback_buffer, rom_buffer, MAP_FILE_SIZE) : -1;
    reset_chips();
    bool same = order == 0 && !link_lost(check);
    if (order != 0) emit err(QString("Check error: %1.").arg(order < 0 ? -1 : 1));
    emit set_progress(2, 2);
    if (same)
        emit ok("Check map success.");
    else
        emit msg("Check finished.");
    return same;
}
