// The reader firmware that an update can be given, and the turn between an
// image's stored form and the form sent to the reader. The program itself
// carries no firmware: whoever starts it may hand the update one
// (set_carried_firmware); without one, "Update" sends a reader nothing.
#pragma once

#include <algorithm>
#include <cstdint>

constexpr uint32_t FW_BOOT_BASE = 0x08000000;
constexpr uint32_t FW_APP_BASE = 0x08004000;
constexpr uint32_t FW_BANK_SIZE = 0x400;
constexpr int FW_BANK_COUNT = 36;
constexpr int FW_BOOT_BANK_COUNT = 4;
constexpr uint32_t FW_IMAGE_SIZE = FW_BANK_COUNT * FW_BANK_SIZE;

// One application image for the reader and the tables that belong to it.
struct CarriedFirmware {
    // FW_IMAGE_SIZE bytes, in stored form except while an update sends it.
    uint8_t* fw_image;
    // The identity that a reader running fw_image reports.
    const char* fw_image_name;
    // FW_BANK_COUNT entries: the reader's checksum of each bank of fw_image
    // in its sent form.
    const uint16_t* fw_bank_sums;
    // FW_BOOT_BANK_COUNT entries each: the reader's checksums of the
    // bootloader banks, for the two bootloaders that the image fits.
    const uint16_t* boot_sums_a;
    const uint16_t* boot_sums_b;
};

// The firmware that "Update" writes from now on; null (the default) for
// none. Set while no job runs; the caller keeps it alive while it is set.
void set_carried_firmware(const CarriedFirmware* firmware);

// XORs each bank with a keystream from a small LCG seeded by the bank's
// index, so one call turns the stored form into the sent form and the next
// call turns it back. A scramble that keeps the image from being taken for
// plain firmware, not a secret.
inline void fw_image_turn(uint8_t* image, uint32_t length) {
    for (uint32_t bank = 0; bank * FW_BANK_SIZE < length; ++bank) {
        uint32_t state = 0x6B43A9B5u ^ (bank * 0x9E3779B9u);
        const uint32_t end = std::min(length, (bank + 1) * FW_BANK_SIZE);
        for (uint32_t i = bank * FW_BANK_SIZE; i < end; ++i) {
            state = state * 1664525u + 1013904223u;
            image[i] ^= static_cast<uint8_t>(state >> 24);
        }
    }
}
