// The simulated reader's own firmware flash: four 1 KB bootloader banks at
// 0x08000000 and 36 application banks at 0x08004000, the boot-mode choice
// and restarts, and the identity that the running firmware publishes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The reader's checksum of one firmware bank.
uint16_t reader_bank_checksum(const uint8_t* bank, size_t length);

class ReaderFirmware {
public:
    static constexpr uint32_t BOOT_BASE = 0x08000000;
    static constexpr uint32_t APP_BASE = 0x08004000;
    static constexpr uint32_t BANK_SIZE = 0x400;
    static constexpr int BOOT_BANKS = 4;
    static constexpr int APP_BANKS = 36;

    ReaderFirmware();

    std::vector<uint8_t> boot;  // 4 KB bootloader
    std::vector<uint8_t> app;   // 36 KB application

    bool in_bootloader = false;
    std::string bootloader_name = "BOOT_GEN301";
    int next_boot_mode = 0;     // what the next restart enters: 1 bootloader, 0 application
    int begin_commands = 0;
    int restarts = 0;
    int erases = 0;             // bank erases carried out
    int writes = 0;             // firmware frames written
    int failing_bank = -1;      // an application bank that never takes a write

    // The identity of the application the reader runs until an application
    // image of its own (sim/firmware_images.h) is started by a restart.
    void set_application_identity(const std::string& identity) { app_identity_ = identity; }
    std::string current_identity() const;

    // Carries out one frame of group 0xF0, leaving any answer in `reply`.
    // True when the published identity may have changed.
    bool execute(const uint8_t* frame, uint8_t* reply);

private:
    std::string app_identity_;
    std::string started_image_name_;  // the name of the image the last restart started
    bool update_begun_ = false;       // the bootloader takes erases and writes after 0x0AF0
    uint8_t* bank_at(uint32_t address, size_t* room);
};
