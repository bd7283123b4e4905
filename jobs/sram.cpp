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
    emit msg(tr("Dump sram to: ") + html_of_text(file_name));
    char path[SRAM_PATH_SIZE];
    if (!local_path(file_name, path, sizeof path)) {
        emit error(0);
        return;
    }
    emit set_progress(0, 1);
    for (uint32_t k = 0; k < SRAM_SIZE; k += SRAM_PIECE_SIZE) {
        // A piece whose reply was lost holds stale bytes; saving it would
        // replace the user's file with something that is not the SRAM.
        const LinkStep piece;
        bus_read_block_long(sram_address(k), rom_buffer + k, SRAM_PIECE_SIZE);
        if (link_lost(piece)) {
            emit error(0);
            return;
        }
        emit set_progress(static_cast<int>(k + SRAM_PIECE_SIZE), static_cast<int>(SRAM_SIZE));
    }
    const uint32_t crc = crc32_of(rom_buffer, SRAM_SIZE);
    SavedAside aside;
    if (save_file_noting(path, rom_buffer, SRAM_SIZE, &aside) != SRAM_SIZE) {
        emit err(tr("Save sram file error: ") + html_of_local(path));
        report_saved_aside(aside);
        emit error(0);
        return;
    }
    emit msg(tr("Save file success.") + html_of_local(path));
    emit msg(tr("File CRC: 0x") + QString::number(crc, 16));
    emit error(1);
}

void DumpThread::write_sram() {
    emit msg(tr("Write sram from: ") + html_of_text(file_name));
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
        // A piece that did not reach the cassette ends the job at once.
        const LinkStep write;
        bus_write_block_long(sram_address(off), rom_buffer + off, piece);
        if (link_lost(write)) {
            emit error(0);
            return;
        }
        emit set_progress(static_cast<int>(off + piece), static_cast<int>(n));
    }
    emit msg(tr("Write sram success."));
    emit error(1);
}
