// Moving the cassette's save RAM between the cassette and a file.
#include <algorithm>

#include "jobs/dump_thread.h"
#include "link/reader_link.h"

namespace {

constexpr uint32_t SRAM_SIZE = 0x8000;
constexpr uint32_t SRAM_PIECE_SIZE = 0x800;
constexpr uint32_t SRAM_BANK_SIZE = 0x2000;
constexpr uint32_t SRAM_FIRST_BANK = 0x30;
constexpr uint32_t SRAM_BANK_OFFSET = 0x6000;
constexpr size_t SRAM_PATH_SIZE = 8192;

// The SRAM sits in the upper 8 KB of four banks, so image byte k is not at a
// fixed distance from the first.
uint32_t sram_address(uint32_t k) {
    return (SRAM_FIRST_BANK + k / SRAM_BANK_SIZE) << 16 | (SRAM_BANK_OFFSET + k % SRAM_BANK_SIZE);
}

}  // namespace

void DumpThread::read_sram() {
    emit msg(tr("Dump sram to: ") + file_name);
    char path[SRAM_PATH_SIZE];
    if (!local_path(file_name, path, sizeof path)) {
        emit error(0);
        return;
    }
    emit set_progress(0, 1);
    for (uint32_t k = 0; k < SRAM_SIZE; k += SRAM_PIECE_SIZE) {
        bus_read_block_long(sram_address(k), rom_buffer + k, SRAM_PIECE_SIZE);
        emit set_progress(static_cast<int>(k + SRAM_PIECE_SIZE), static_cast<int>(SRAM_SIZE));
    }
    const uint32_t crc = crc32_of(rom_buffer, SRAM_SIZE);
    // Pieces whose replies were lost hold stale bytes; saving them would
    // replace the user's file with something that is not the SRAM.
    if (link_failed_this_run()) {
        emit err(tr("The reader stopped answering; nothing was saved."));
        emit error(0);
        return;
    }
    const QString saved_name = QString::fromLocal8Bit(path);
    if (save_file(path, rom_buffer, SRAM_SIZE) != SRAM_SIZE) {
        emit err(tr("Save sram file error: ") + saved_name);
        emit error(0);
        return;
    }
    emit msg(tr("Save file success.") + saved_name);
    emit msg(tr("File CRC: 0x") + QString::number(crc, 16));
    finish_success();
}

void DumpThread::write_sram() {
    emit msg(tr("Write sram from: ") + file_name);
    char path[SRAM_PATH_SIZE];
    if (!local_path(file_name, path, sizeof path)) {
        emit error(0);
        return;
    }
    const uint32_t n = load_file_at(path, rom_buffer, SRAM_SIZE, 0);
    if (n == 0) {
        emit err(tr("Load sram file error"));
        emit error(0);
        return;
    }
    emit msg(QString("Load sram %1 bytes.").arg(n));
    emit set_progress(0, 1);
    for (uint32_t off = 0; off < n; off += SRAM_PIECE_SIZE) {
        const uint32_t piece = std::min(SRAM_PIECE_SIZE, n - off);
        bus_write_block_long(sram_address(off), rom_buffer + off, piece);
        emit set_progress(static_cast<int>(off + piece), static_cast<int>(n));
    }
    // A write lost on the way is no success; finish_success tells it.
    if (!link_failed_this_run()) emit msg(tr("Write sram success."));
    finish_success();
}
