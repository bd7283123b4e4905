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
    bool unlocked = port_unlock_write();
    for (int attempt = 1; !unlocked && attempt < UNLOCK_ATTEMPTS; ++attempt) {
        wait_ms(UNLOCK_RETRY_MS);
        unlocked = port_unlock_write();
    }
    if (!unlocked) {
        emit err(tr("Unlock write error"));
        return false;
    }
    emit ok(tr("Unlock write success"));
    return true;
}

bool DumpThread::flash_id_check() {
    emit msg("Check flash id...");
    reset_chips();
    // The second chip is not asked when the first already fails.
    if (flash_read_id(0xC0) != FLASH_ID_SUPPORTED || flash_read_id(0xE0) != FLASH_ID_SUPPORTED) {
        emit err(tr("Flash id not support:") + QString::number(flash_id, 16));
        return false;
    }
    emit ok(tr("Flash id supported."));
    reset_chips();
    return true;
}

void DumpThread::dump_map() {
    emit msg(tr("Dump map to: ") + map_file_name);
    char path[DUMP_PATH_SIZE];
    if (!local_path(map_file_name, path, sizeof path) || !unlock_step() || !flash_id_check()) {
        emit error(0);
        return;
    }
    read_map_area(readback_buffer);
    reset_chips();
    // Map bytes from a reader that stopped answering are not saved: the
    // buffer may hold anything. finish_success reports it and fails the run.
    if (link_failed_this_run()) {
        finish_success();
        return;
    }
    if (save_file(path, readback_buffer, MAP_FILE_SIZE) != MAP_FILE_SIZE) {
        emit err(tr("Save file error:") + map_file_name);
        emit error(0);
        return;
    }
    emit msg(tr("Save file to:") + map_file_name);
    finish_success();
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
        emit err(tr("Map file must be 512 bytes: ") + map_file_name);
        return false;
    }
    emit ok(QString("Load map (%1) %2 bytes.").arg(map_file_name, QString::number(n)));

    if (!unlock_step() || !flash_id_check()) return false;

    emit msg("Erase map,please wait...");
    // The first chip's map area is erased and written through bank 0xD0.
    if (!flash_erase_map(0xD0) || !flash_erase_map(0xE0)) {
        emit err(tr("Erase map failed."));
        return false;
    }
    emit ok(tr("Erase chip success."));
    reset_chips();

    emit msg("Flash map,please wait...");
    emit set_progress(0, 1);
    bus_write_block(0xD0, 0xD0, MAP_AREA_OFFSET, rom_buffer, MAP_AREA_SIZE);
    emit set_progress(1, 2);
    bus_write_block(0xE0, 0xE0, MAP_AREA_OFFSET, rom_buffer + MAP_AREA_SIZE, MAP_AREA_SIZE);
    emit set_progress(2, 2);
    reset_chips();
    emit msg("Flash finished.");

    emit msg("Check map,please wait...");
    emit set_progress(1, 2);
    read_map_area(readback_buffer);
    reset_chips();
    const int order = memcmp(readback_buffer, rom_buffer, MAP_FILE_SIZE);
    const bool same = order == 0;
    if (!same) emit err(QString("Check error: %1.").arg(order < 0 ? -1 : 1));
    emit set_progress(2, 2);
    if (same)
        emit ok("Check map success.");
    else
        emit msg("Check finished.");
    return same;
}
