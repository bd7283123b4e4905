// Writes sim/stand_in_firmware.cpp, the stand-in firmware that the demo and
// the tests give the update, from the simulated reader's application image
// and bootloaders.
//
//   gen_fw_image [output]     (default: sim/stand_in_firmware.cpp)
#include <cstdio>
#include <fstream>

#include "tools/fw_image_source.h"

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "sim/stand_in_firmware.cpp";

    // A failed erase or write leaves a bank of 0xFF; it must never pass for
    // a bank of the image, and the two bootloaders must be told apart at
    // every bank.
    const uint16_t erased = reader_bank_checksum(std::vector<uint8_t>(FW_BANK_SIZE, 0xFF).data(), FW_BANK_SIZE);
    for (uint16_t sum : bank_checksums(build_app_image(STAND_IN_FIRMWARE_NAME))) {
        if (sum == erased) {
            fprintf(stderr, "gen_fw_image: a bank of the image has the checksum of an erased bank\n");
            return 1;
        }
    }
    const std::vector<uint16_t> a = bank_checksums(bootloader_image(BOOTLOADER_GEN301));
    const std::vector<uint16_t> b = bank_checksums(bootloader_image(BOOTLOADER_GEN_V2_400));
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) {
            fprintf(stderr, "gen_fw_image: the bootloaders share the checksum of bank %zu\n", i);
            return 1;
        }
    }

    const std::string text = fw_image_source();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        fprintf(stderr, "gen_fw_image: cannot write %s\n", path);
        return 1;
    }
    printf("%s: %zu bytes\n", path, text.size());
    return 0;
}
