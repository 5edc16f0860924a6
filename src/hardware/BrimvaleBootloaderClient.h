#pragma once
#include <cstdint>

// What the board link knows of the I/O board's model and firmware: the
// board's heartbeat fills the model and versions, the link's settings the
// wanted target and release.
struct BrimvaleBootloader_HWInfo {
    uint8_t mode;            // 1 bootloader running, 2 firmware running, else 0
    uint8_t modelId;
    char modelName[33];
    uint8_t hwVersion;
    uint8_t hwBeta;          // 1 beta hardware
    uint32_t fwVersion;
    uint32_t fwTarget;       // 0 newest, 1 updates off, 2 and above an exact version
    char fwRelease[17];
};

void BrimvaleBootloader_HWInfo_Clear(BrimvaleBootloader_HWInfo* info);
void BrimvaleBootloader_HWInfo_Print(const BrimvaleBootloader_HWInfo* info);
