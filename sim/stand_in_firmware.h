// The stand-in application image made for the simulated reader, with its
// tables, in the form that an update is given (jobs/fw_image.h). It is not
// firmware for any real reader: only the demo and the tests hand it to the
// update. The data is generated into sim/stand_in_firmware.cpp by
// tools/gen_fw_image.
#pragma once

#include "jobs/fw_image.h"

extern const CarriedFirmware stand_in_firmware;
