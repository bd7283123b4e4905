/*
 * Simulates the reader's firmware flash and the 0xF0 command group that updates it. A boot-mode
 * frame and then a restart move between bootloader and application; only a begin frame inside the
 * bootloader arms update_begun_, which erases and writes need until the next restart.
 */
#include "sim/reader_firmware.h"

#include <algorithm>
#include <cstring>

#include "sim/firmware_images.h"

uint16_t reader_bank_checksum(const uint8_t* bank, size_t length) {
    // CRC-16/CCITT-FALSE: polynomial 0x1021, initial value 0xFFFF.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint16_t>(bank[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

ReaderFirmware::ReaderFirmware()
    : boot(BOOT_BANKS * BANK_SIZE, 0xFF), app(APP_BANKS * BANK_SIZE, 0xFF) {}

std::string ReaderFirmware::current_identity() const {
    if (in_bootloader) return bootloader_name;
    if (!started_image_name_.empty()) return started_image_name_;
    return app_identity_;
}

// Sets room to the bytes left to the end of boot or app; the gap between the bootloader's 4 KB and
// APP_BASE, and anything outside, gives null and 0.
uint8_t* ReaderFirmware::bank_at(uint32_t address, size_t* room) {
    if (address >= BOOT_BASE && address < BOOT_BASE + boot.size()) {
        *room = boot.size() - (address - BOOT_BASE);
        return boot.data() + (address - BOOT_BASE);
    }
    if (address >= APP_BASE && address < APP_BASE + app.size()) {
        *room = app.size() - (address - APP_BASE);
        return app.data() + (address - APP_BASE);
    }
    *room = 0;
    return nullptr;
}

bool ReaderFirmware::execute(const uint8_t* f, uint8_t* reply) {
    uint16_t word = static_cast<uint16_t>(f[1] | f[2] << 8);
    uint32_t address = static_cast<uint32_t>(f[3]) | f[4] << 8 | f[5] << 16 | static_cast<uint32_t>(f[6]) << 24;
    size_t room = 0;
    switch (word) {
    case 0x07F0:
        // The mode comes from the second address byte and stays set across restarts until changed.
        next_boot_mode = f[4];
        return false;
    case 0xFFF0:
        ++restarts;
        in_bootloader = next_boot_mode == 1;
        // Each restart ends an update, so the bootloader needs a new 0x0AF0 before it erases or
        // writes again.
        update_begun_ = false;
        // An application starts only when its image is whole; otherwise the
        // reader goes on with the application it came with.
        if (!in_bootloader) started_image_name_ = app_image_name(app);
        return true;
    case 0x0AF0:
        ++begin_commands;
        if (in_bootloader) update_begun_ = true;
        return false;
    case 0xE0F0: {
        // Only the bootloader, told of an update, erases, and never its own banks.
        if (!update_begun_ || address < APP_BASE) return false;
        // Aligned down to the bank: 0x08004123 erases 0x08004000 to 0x080043FF.
        uint8_t* bank = bank_at(address & ~(BANK_SIZE - 1), &room);
        if (!bank) return false;
        memset(bank, 0xFF, std::min<size_t>(room, BANK_SIZE));
        ++erases;
        return false;
    }
    case 0xE2F0: {
        uint8_t* bank = bank_at(address & ~(BANK_SIZE - 1), &room);
        // Any bank, bootloader included, can be checksummed with no update begun; outside the
        // flash the answer is 0, sent low byte first.
        uint16_t sum = bank ? reader_bank_checksum(bank, std::min<size_t>(room, BANK_SIZE)) : 0;
        reply[0] = static_cast<uint8_t>(sum);
        reply[1] = static_cast<uint8_t>(sum >> 8);
        return false;
    }
    case 0xE4F0: {
        uint32_t n = std::min<uint32_t>(f[7] | f[8] << 8, 256);
        if (!update_begun_ || address < APP_BASE) return false;
        uint8_t* target = bank_at(address, &room);
        if (!target) return false;
        int bank_index = static_cast<int>((address - APP_BASE) / BANK_SIZE);
        if (bank_index == failing_bank) return false;
        // Clipped so that a write near the end of the application area never runs past app.
        n = static_cast<uint32_t>(std::min<size_t>(n, room));
        // Programming only clears bits, like any NOR flash.
        for (uint32_t i = 0; i < n; ++i) target[i] &= f[12 + i];
        ++writes;
        return false;
    }
    default:
        return false;
    }
}
