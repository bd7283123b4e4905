// The reader firmware update: brings the reader's application banks to the
// image that the program was given, through its bootloader, and restarts it
// into the new application. Every line goes out through msg.
#include <atomic>
#include <cstring>

#include "jobs/dump_thread.h"
#include "jobs/fw_image.h"
#include "link/reader_link.h"

namespace {

// What the reader runs when the update finds it, by the start of its identity.
enum UpdateMode {
    UPDATE_FROM_APPLICATION = 0,
    UPDATE_FROM_BOOT_GEN301 = 3,
    UPDATE_FROM_BOOT_GEN_V2_400 = 4,
    UPDATE_NOT_SUPPORTED = -1,
};

std::atomic<const CarriedFirmware*> carried_firmware {nullptr};

int find_update_mode(const CarriedFirmware& firmware, const char* identity) {
    if (memcmp(identity, firmware.fw_image_name, 13) == 0) return UPDATE_FROM_APPLICATION;
    if (memcmp(identity, "BOOT_GEN301", 11) == 0) return UPDATE_FROM_BOOT_GEN301;
    if (memcmp(identity, "BOOT_GEN_V2_400", 15) == 0) return UPDATE_FROM_BOOT_GEN_V2_400;
    return UPDATE_NOT_SUPPORTED;
}

// The table is chosen on the first bank alone and never mixed with the other.
bool bootloader_matches(const CarriedFirmware& firmware, const uint16_t sums[FW_BOOT_BANK_COUNT]) {
    const uint16_t* table = sums[0] == firmware.boot_sums_a[0] ? firmware.boot_sums_a : firmware.boot_sums_b;
    for (int i = 0; i < FW_BOOT_BANK_COUNT; ++i)
        if (sums[i] != table[i]) return false;
    return true;
}

void turn_image(const CarriedFirmware& firmware) { fw_image_turn(firmware.fw_image, FW_IMAGE_SIZE); }

}  // namespace

void set_carried_firmware(const CarriedFirmware* firmware) { carried_firmware.store(firmware); }

bool DumpThread::update_firmware() {
    const CarriedFirmware* const firmware = carried_firmware.load();
    bool sent_form = false;
    auto fail = [&](const QString& line) {
        emit msg(line);
        emit set_progress(1, 1);
        emit error(0);
        if (sent_form) turn_image(*firmware);
        return false;
    };
    // Only a command that did not reach the reader fails the update for the
    // link's sake (link_lost): a checksum that cannot be read counts as 0 and
    // is judged by the compare and the recheck like any other.

    emit msg(tr("Start Update firmware."));
    if (!link_find_reader(0, nullptr)) return fail(tr("Can not found device Driver."));
    emit msg(tr("Device: ") + html_of_text(identity_text(reader_identity)));

    if (identity_version(reader_identity) >= 316 && memcmp(reader_identity, "GEN_KVX38_FW", 12) == 0) {
        emit msg(tr("Device not need update firmware."));
        emit set_progress(1, 1);
        emit error(1);
        return true;
    }

    // A program given no firmware has nothing that a reader could run.
    if (!firmware) return fail(tr("This program carries no firmware for this reader."));

    const int mode = find_update_mode(*firmware, reader_identity);
    if (mode == UPDATE_NOT_SUPPORTED) return fail(tr("Device not support."));

    uint16_t boot_sums[FW_BOOT_BANK_COUNT];
    for (int i = 0; i < FW_BOOT_BANK_COUNT; ++i) boot_sums[i] = fw_bank_checksum(FW_BOOT_BASE + i * FW_BANK_SIZE);
    // The newer bootloader is taken whatever its checksums say.
    if (!bootloader_matches(*firmware, boot_sums) && mode != UPDATE_FROM_BOOT_GEN_V2_400)
        return fail(tr("Bootloader not support"));

    if (mode == UPDATE_FROM_APPLICATION) {
        emit msg(tr("Try reboot to bootloader please wait...."));
        const LinkStep reboot;
        reader_boot_mode(1);
        reader_restart();
        if (link_lost(reboot)) return fail(tr("Upgrade firmware failed!"));
        emit msg(tr("System reboot, please wait 5 s...."));
        for (int k = 4; k >= 0; --k) {
            wait_ms(1000);
            emit msg(tr("System reboot....") + QString("%1").arg(k) + tr("s"));
        }
    }

    emit msg(tr("Start update firmware."));
    {
        const LinkStep begin;
        if (fw_begin_update() == 0) return fail(tr("Update init error."));
        if (link_lost(begin)) return fail(tr("Upgrade firmware failed!"));
    }

    turn_image(*firmware);
    sent_form = true;
    emit msg(tr("Updating..."));
    // The lowest bank goes first, so a reader left half updated does not
    // start a half-written application; the loop rewrites it last.
    {
        const LinkStep erase;
        fw_bank_erase(FW_APP_BASE);
        if (link_lost(erase)) return fail(tr("Upgrade firmware failed!"));
    }
    wait_ms(100);

    for (int s = 1; s <= FW_BANK_COUNT; ++s) {
        const int j = FW_BANK_COUNT - s;
        const uint32_t address = FW_APP_BASE + static_cast<uint32_t>(j) * FW_BANK_SIZE;
        if (fw_bank_checksum(address) != firmware->fw_bank_sums[j]) {
            const LinkStep rewrite;
            fw_bank_erase(address);
            wait_ms(100);
            fw_write_block(address, firmware->fw_image + j * FW_BANK_SIZE, FW_BANK_SIZE);
            // A bank whose commands did not all go out is not checked again.
            if (link_lost(rewrite) || fw_bank_checksum(address) != firmware->fw_bank_sums[j]) {
                emit msg(tr("Error Write Firmware: ") + QString("%1").arg(j));
                return fail(tr("Upgrade firmware failed!"));
            }
            emit msg(tr("Update success for bank: ") + QString("%1").arg(j));
        }
        emit set_progress(s, FW_BANK_COUNT);
    }

    // The reader runs the new application only once it has been told to
    // start it and restarted.
    const LinkStep restart;
    reader_boot_mode(0);
    reader_restart();
    if (link_lost(restart)) return fail(tr("Upgrade firmware failed!"));
    turn_image(*firmware);
    emit msg(tr("Update firmware successful."));
    emit set_progress(100, 100);
    emit error(1);
    return true;
}
