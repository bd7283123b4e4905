// "Flash": the map file, then the ROM image, each written and verified.
#include <algorithm>
#include <cstring>

#include "jobs/dump_thread.h"
#include "link/reader_link.h"

namespace {

constexpr uint32_t BLANK_BLOCK_SIZE = 0x80000;
constexpr uint32_t FLASH_PIECE_SIZE = 0x10000;
constexpr uint32_t FLASH_CHIP_SIZE = 0x200000;
constexpr uint32_t IMAGE_SIZE_MAX = ROM_BUFFER_SIZE;
constexpr uint32_t CARTRIDGE_FLASH_BASE = 0xC00000;
constexpr size_t ROM_PATH_SIZE = 8192;

}  // namespace

void DumpThread::flash_cassette() {
    emit msg(tr("Write Map file."));
    const bool map_written = write_map();
    if (map_written)
        emit ok(tr("Write Map success."));
    else
        emit err(tr("Write Map error."));

    emit msg(tr("Flash rom file."));
    const bool rom_written = flash_rom();
    if (rom_written)
        emit ok(tr("Flash rom success."));
    else
        emit err(tr("Flash rom error."));

    if (map_written && rom_written) {
        emit ok("Flash success.");
        emit error(1);
        return;
    }
    emit err(tr("There is an error in the flash process."));
    emit error(0);
}

bool DumpThread::flash_rom() {
    char path[ROM_PATH_SIZE];
    if (!local_path(file_name, path, sizeof path)) return false;

    memset(rom_buffer, 0x00, BLANK_BLOCK_SIZE);
    const uint32_t zero_crc = crc32_of(rom_buffer, BLANK_BLOCK_SIZE);
    memset(rom_buffer, 0xFF, BLANK_BLOCK_SIZE);
    const uint32_t erased_crc = crc32_of(rom_buffer, BLANK_BLOCK_SIZE);

    const uint32_t n = load_file_at(path, rom_buffer, IMAGE_SIZE_MAX, 0);
    if (n == 0) {
        emit err(tr("Load rom file error"));
        return false;
    }
    emit ok(QString("Load rom (%1) %2 bytes.").arg(html_of_text(file_name), QString::number(n)));
    memset(rom_buffer + n, 0xFF, IMAGE_SIZE_MAX - n);

    // Blank 512 KB blocks at the end are neither programmed nor compared; the
    // first block always stays.
    uint32_t size = IMAGE_SIZE_MAX;
    while (size > BLANK_BLOCK_SIZE) {
        const uint32_t crc = crc32_of(rom_buffer + size - BLANK_BLOCK_SIZE, BLANK_BLOCK_SIZE);
        if (crc != zero_crc && crc != erased_crc) break;
        size -= BLANK_BLOCK_SIZE;
    }

    if (!unlock_step() || !flash_id_check()) return false;

    emit msg("Erase chip,please wait...");
    const LinkStep erase;
    // The second chip keeps its contents unless the image reaches into it. A
    // chip that missed a command of its erase reports ready without having
    // erased, so the exchanges are judged before its answer.
    for (uint8_t bank : {0xC0, 0xE0}) {
        if (bank == 0xE0 && size <= FLASH_CHIP_SIZE) break;
        const bool erased = flash_erase_chip(bank);
        if (link_lost(erase)) return false;
        if (!erased) {
            emit err(tr("Erase chip failed."));
            return false;
        }
    }
    emit ok(tr("Erase chip success."));
    flash_reset(0xC0);
    flash_reset(0xE0);
    if (link_lost(erase)) return false;

    const int total = static_cast<int>(size);
    emit msg("Flash rom,please wait...");
    emit set_progress(0, 1);
    const LinkStep program;
    for (uint32_t o = 0; o < size; o += FLASH_PIECE_SIZE) {
        const uint32_t piece = std::min(FLASH_PIECE_SIZE, size - o);
        const uint8_t bank_of_piece = static_cast<uint8_t>(o >> 16);
        if (o < FLASH_CHIP_SIZE)
            bus_program_block(0xC0, 0xC0 | (bank_of_piece & 0x3F), o & 0xFFFF, rom_buffer + o, piece);
        else
            bus_program_block(0xE0, 0xE0 | (bank_of_piece & 0x1F), o & 0xFFFF, rom_buffer + o, piece);
        // A piece that did not reach the cassette fails the flashing at once.
        if (link_lost(program)) return false;
        emit set_progress(static_cast<int>(o + piece), total);
    }
    flash_reset(0xC0);
    flash_reset(0xE0);
    if (link_lost(program)) return false;
    emit msg("Flash finished.");

    emit msg("Check flash,please wait...");
    emit set_progress(0, 1);
    bool same = true;
    for (uint32_t o = 0; o < size; o += FLASH_PIECE_SIZE) {
        const uint32_t piece = std::min(FLASH_PIECE_SIZE, size - o);
        const LinkStep read_back;
        bus_read_block_fast(CARTRIDGE_FLASH_BASE + o, readback_buffer, piece);
        // A piece that did not come back in full is a mismatch: the buffer
        // may still hold the piece before it, which can look just the same.
        if (link_lost(read_back) || memcmp(readback_buffer, rom_buffer + o, piece) != 0) {
            same = false;
            emit err(QString("Check error: %1.").arg(o));
        }
        emit set_progress(static_cast<int>(o + piece), total);
    }
    if (same)
        emit ok("Check flash success.");
    else
        emit msg("Check finished.");
    return same;
}
