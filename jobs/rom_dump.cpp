// ROM dumps: the whole cassette into one file, or the menu program and each
// game of the menu's directory into files named after their CRC-32.
#include <QString>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "jobs/dump_thread.h"
#include "link/reader_link.h"

namespace {

constexpr unsigned FIRST_BANK = 0xC0;
constexpr uint8_t SECOND_CHIP_BANK = 0xE0;
constexpr int CASSETTE_KB = 4096;
constexpr uint32_t PIECE = 0x2000;

constexpr uint32_t SIGNATURE_ADDRESS = 0xC07FC0;
constexpr char MENU_SIGNATURE[] = "MENU PROGRAM";
constexpr uint32_t SIGNATURE_LENGTH = sizeof MENU_SIGNATURE - 1;

constexpr uint32_t DIRECTORY_ADDRESS = 0xC60000;
constexpr uint32_t SLOT_SIZE = 0x2000;
constexpr int SLOTS = 7;
constexpr uint32_t BANK_CODE_OFFSET = 1;
constexpr uint32_t SIZE_CODE_OFFSET = 3;
constexpr uint32_t SAVE_CODE_OFFSET = 5;
constexpr int BLOCK_KB = 512;   // one bank code step, and the menu program's size
constexpr int SIZE_STEP_KB = 128;
constexpr int MAX_BANK_CODE = 7;

constexpr size_t PATH_SIZE = 512;
constexpr size_t NAME_SIZE = 252;

// "_", eight hexadecimal digits and ".sfc": what the name of a dump of a
// part of the cassette adds to its path.
constexpr size_t CRC_SUFFIX_LENGTH = 13;

// The base of the entries' names: the chosen path without a three-letter
// extension of its file name. A "." four bytes from the end that belongs to
// a folder's name ("x.d/y") stays, so the games land in the chosen folder.
void cut_extension(char* path) {
    size_t n = strlen(path);
    if (n < 4 || path[n - 4] != '.') return;
    for (size_t i = n - 3; i < n; ++i)
        if (path[i] == '/' || path[i] == '\\') return;
    path[n - 4] = 0;
}

// Whether a dump's name made from `path` fits its buffer. The suffix has a
// fixed length, so this is known before anything is read.
bool dump_name_fits(const char* path, bool with_suffix) {
    return strlen(path) + (with_suffix ? CRC_SUFFIX_LENGTH : 0) < NAME_SIZE;
}

// Whether the block lies within the cassette's eight 512 KB blocks, so that
// it fits rom_buffer and every bank of it is a cassette bank.
bool entry_within_cassette(int bank_code, int kb) {
    return bank_code <= MAX_BANK_CODE && bank_code * BLOCK_KB + kb <= CASSETTE_KB;
}

}  // namespace

bool DumpThread::dump_rom(const char* path, unsigned bank, int kb, bool named_by_crc) {
    emit msg(QString("Dumping %1 ...").arg(html_of_local(path)));
    emit set_progress(0, 1);
    const uint32_t size = static_cast<uint32_t>(kb) * 1024;
    const uint32_t first = bank << 16;
    for (uint32_t done = 0; done < size; done += PIECE) {
        // A piece that did not come back is not the cassette's image, and
        // must not replace a file the user may still need.
        const LinkStep piece;
        bus_read_block_fast(first + done, rom_buffer + done, PIECE);
        if (link_lost(piece)) return false;
        emit set_progress(static_cast<int>(done + PIECE), static_cast<int>(size));
    }
    emit msg("Dump rom success.");

    const uint32_t crc = crc32_of(rom_buffer, size);
    // The callers have made sure that the name fits.
    char name[NAME_SIZE];
    if (named_by_crc)
        snprintf(name, sizeof name, "%s_%.8x.sfc", path, crc);
    else
        snprintf(name, sizeof name, "%s", path);

    SavedAside aside;
    const uint32_t written = save_file_noting(name, rom_buffer, size, &aside);
    emit msg(QString("Save rom to file %1(%2 bytes)").arg(html_of_local(name), QString::number(written)));
    if (written != size) {
        emit err(tr("Can not save file ") + html_of_local(name));
        report_saved_aside(aside);
        return false;
    }
    return true;
}

// The opening of both dumps. A name that cannot fit is refused before the
// cassette is read. The menu start-up has just put both chips back to
// reading their arrays, so the resets here only make sure of it: one that is
// lost leaves the reads right, and only the reads judge a dump.
bool DumpThread::begin_dump(char* path, size_t size, bool base_only) {
    emit msg(tr("Dump to: ") + html_of_text(file_name));
    if (!local_path(file_name, path, size)) return false;
    if (base_only) cut_extension(path);
    if (!dump_name_fits(path, base_only)) {
        emit err(tr("Path too long: ") + html_of_text(file_name));
        return false;
    }
    flash_reset(FIRST_BANK);
    flash_reset(SECOND_CHIP_BANK);
    return true;
}

void DumpThread::dump_4mb() {
    char path[PATH_SIZE];
    if (!begin_dump(path, sizeof path, false)) {
        emit error(0);
        return;
    }
    emit error(dump_rom(path, FIRST_BANK, CASSETTE_KB, false) ? 1 : 0);
}

void DumpThread::dump_all() {
    char base[PATH_SIZE];
    // Every entry's name carries the suffix; the base must fit with it.
    if (!begin_dump(base, sizeof base, true)) {
        emit error(0);
        return;
    }

    const LinkStep directory;
    uint8_t signature[SIGNATURE_LENGTH] = {};
    bus_read_block_fast(SIGNATURE_ADDRESS, signature, SIGNATURE_LENGTH);
    if (link_lost(directory)) {
        emit error(0);
        return;
    }
    if (memcmp(signature, MENU_SIGNATURE, SIGNATURE_LENGTH) != 0) {
        emit err("No menu found,maybe it's a simple game cartridge.");
        emit error(0);
        return;
    }

    // Every slot is read: a later slot whose index equals the count so far
    // still counts.
    int count = 0;
    for (int k = 0; k < SLOTS; ++k) {
        const uint8_t index = bus_read_byte_fast(DIRECTORY_ADDRESS + static_cast<uint32_t>(k) * SLOT_SIZE);
        if (link_lost(directory)) {
            emit error(0);
            return;
        }
        if (index == count) ++count;
    }
    emit msg(QString("Find %1 games.").arg(std::max(count - 1, 0)));
    if (count == 0) {
        emit error(1);
        return;
    }

    bool all_saved = true;
    for (int j = 0; j < count; ++j) {
        const uint32_t slot = DIRECTORY_ADDRESS + static_cast<uint32_t>(j) * SLOT_SIZE;
        // No value of an entry is shown unless it came back.
        const LinkStep entry;
        const int bank_code = bus_read_byte_fast(slot + BANK_CODE_OFFSET);
        const int size = SIZE_STEP_KB * bus_read_byte_fast(slot + SIZE_CODE_OFFSET);
        if (link_lost(entry)) break;
        const unsigned bank = FIRST_BANK + 8 * static_cast<unsigned>(bank_code);
        emit msg(QString("Game %1 address: %2").arg(j).arg(bank));
        emit msg(QString("Game %1 size: %2").arg(j).arg(size));
        const int save = bus_read_byte_fast(slot + SAVE_CODE_OFFSET) >> 3;
        if (link_lost(entry)) break;
        emit msg(QString("Game %1 save: %2").arg(j).arg(save));
        emit msg(QString());

        // The menu program is always its first 512 KB block.
        const int kb = j == 0 ? BLOCK_KB : size;
        if (!entry_within_cassette(bank_code, kb)) {
            emit err(tr("Game %1 lies outside the cassette, not dumped.").arg(j));
            all_saved = false;
            continue;
        }
        // A game as large as the cassette is named like every other: the
        // base alone may be another file of the user's.
        if (!dump_rom(base, bank, kb, true)) {
            all_saved = false;
            // Nothing more can be read once the reader stopped answering.
            if (loss_reported) break;
        }
    }
    emit error(all_saved && !loss_reported ? 1 : 0);
}
