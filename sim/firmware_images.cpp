/*
 * Builds the deterministic firmware images that the simulated reader carries, and reads an
 * application image's name back. Each image has a 16-byte magic, a name field, a little-endian
 * length, a notice, a text line repeated through each 1 KB bank, and a two-byte checksum seal at
 * the end. app_image_name checks those same parts, so an erased or partly written application
 * reports no name.
 */
#include "sim/firmware_images.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/sim_reader.h"

namespace {

constexpr char APP_MAGIC[16] = "VELMORA-SIM-APP";
constexpr char BOOT_MAGIC[16] = "VELMORA-SIM-BTL";
constexpr size_t MAGIC_AT = 0x00;
constexpr size_t NAME_AT = 0x10;
constexpr size_t LENGTH_AT = 0x20;
constexpr size_t NOTICE_AT = 0x30;
constexpr size_t PATTERN_AT = 0xB0;
constexpr size_t NAME_SIZE = 16;
constexpr char NOTICE[] =
    "Stand-in firmware for the Velmora-client simulated reader; not firmware for any real reader.";
static_assert(sizeof NOTICE <= PATTERN_AT - NOTICE_AT, "the notice fits its field");

// Header, then each bank filled with a line that names the image and the
// bank, so a dump of it reads plainly.
std::vector<uint8_t> build_image(size_t size, const char* magic, const std::string& name) {
    std::vector<uint8_t> image(size, 0);
    memcpy(image.data() + MAGIC_AT, magic, NAME_SIZE);
    memcpy(image.data() + NAME_AT, name.data(), std::min(name.size(), NAME_SIZE));
    // The size is stored low byte first: the 36 KB application, 0x9000 bytes, gives 00 90 00 00.
    for (int i = 0; i < 4; ++i) image[LENGTH_AT + i] = static_cast<uint8_t>(size >> (8 * i));
    memcpy(image.data() + NOTICE_AT, NOTICE, sizeof NOTICE);
    for (size_t bank = 0; bank * ReaderFirmware::BANK_SIZE < size; ++bank) {
        char line[48];
        int n = snprintf(line, sizeof line, "[%s bank %02zu] ", name.c_str(), bank);
        // Bank 0 starts its pattern at PATTERN_AT, after the header, and every later bank at its
        // own start, so each bank's text begins with its own line.
        size_t start = std::max(bank * ReaderFirmware::BANK_SIZE, PATTERN_AT);
        size_t end = (bank + 1) * ReaderFirmware::BANK_SIZE;
        for (size_t i = start; i < end; ++i) image[i] = static_cast<uint8_t>(line[(i - start) % n]);
    }
    // The last two bytes seal the whole image, low byte first.
    uint16_t seal = reader_bank_checksum(image.data(), size - 2);
    image[size - 2] = static_cast<uint8_t>(seal);
    image[size - 1] = static_cast<uint8_t>(seal >> 8);
    return image;
}

}  // namespace

std::vector<uint8_t> build_app_image(const std::string& name) {
    return build_image(ReaderFirmware::APP_BANKS * ReaderFirmware::BANK_SIZE, APP_MAGIC, name);
}

std::string app_image_name(const std::vector<uint8_t>& app) {
    const size_t size = app.size();
    // Anything shorter than the header plus the seal, or without the application magic, such as an
    // erased area of 0xFF, has no name.
    if (size < PATTERN_AT + 2 || memcmp(app.data() + MAGIC_AT, APP_MAGIC, NAME_SIZE) != 0) return {};
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(app[LENGTH_AT + i]) << (8 * i);
    // A length field that disagrees with the vector's size rejects a cut or padded image.
    if (length != size) return {};
    uint16_t seal = static_cast<uint16_t>(app[size - 2] | app[size - 1] << 8);
    if (reader_bank_checksum(app.data(), size - 2) != seal) return {};
    const char* name = reinterpret_cast<const char*>(app.data() + NAME_AT);
    // A full 16-byte name has no terminator, hence strnlen.
    return std::string(name, strnlen(name, NAME_SIZE));
}

std::string bootloader_name(int which) {
    // Every value other than BOOTLOADER_GEN_V2_400 gives the GEN301 name.
    return which == BOOTLOADER_GEN_V2_400 ? "BOOT_GEN_V2_400" : "BOOT_GEN301";
}

std::vector<uint8_t> bootloader_image(int which) {
    return build_image(ReaderFirmware::BOOT_BANKS * ReaderFirmware::BANK_SIZE, BOOT_MAGIC,
                       bootloader_name(which));
}

void install_bootloader(ReaderFirmware& firmware, int which) {
    firmware.boot = bootloader_image(which);
    firmware.bootloader_name = bootloader_name(which);
}

void install_application(ReaderFirmware& firmware, const std::string& name) {
    firmware.app = build_app_image(name);
}

void install_stock_firmware(SimReader& reader, int bootloader, const std::string& application) {
    install_bootloader(reader.firmware, bootloader);
    install_application(reader.firmware, application);
    // This must come before set_identity, which publishes current_identity(); while in_bootloader
    // is set, the bootloader's name would be published instead.
    reader.firmware.in_bootloader = false;
    reader.set_identity(application);
}
