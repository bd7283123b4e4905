// Images for the simulated reader's firmware flash: application images that
// it runs and reports by name, and the two bootloaders that it can carry.
// They are stand-ins made for the simulator, not firmware for a real reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/reader_firmware.h"

// Which bootloader: the one that reports "BOOT_GEN301", or "BOOT_GEN_V2_400".
constexpr int BOOTLOADER_GEN301 = 0;
constexpr int BOOTLOADER_GEN_V2_400 = 1;

// A deterministic 36 KB application image that the simulated reader runs
// and that reports `name` (at most 16 characters) after a restart into it.
std::vector<uint8_t> build_app_image(const std::string& name);
// The name that `app` reports when it is a whole, intact application image;
// empty otherwise.
std::string app_image_name(const std::vector<uint8_t>& app);

// The deterministic 4 KB image of a bootloader, and the identity it shows.
std::vector<uint8_t> bootloader_image(int which);
std::string bootloader_name(int which);

// A stock reader: the bootloader in its four bootloader banks, and its name
// shown while the reader runs it.
void install_bootloader(ReaderFirmware& firmware, int which);
// Puts an application image that reports `name` into the application banks.
void install_application(ReaderFirmware& firmware, const std::string& name);

class SimReader;
// A reader as it leaves the factory: the bootloader, and an application
// image that reports `application`, which it runs and publishes.
void install_stock_firmware(SimReader& reader, int bootloader, const std::string& application);
