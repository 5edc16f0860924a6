#include "hardware/BrimvaleBootloaderClient.h"

#include "foundation/wrintf.h"

#include <cstring>

void BrimvaleBootloader_HWInfo_Clear(BrimvaleBootloader_HWInfo* info)
{
    if (info != nullptr)
        memset(info, 0, sizeof *info);
}

void BrimvaleBootloader_HWInfo_Print(const BrimvaleBootloader_HWInfo* info)
{
    if (info == nullptr)
        return;
    wrintf("-----------BrimvaleBootloader_HWInfo_HWInfo-----------\r\n");
    wrintf("mode: %s\r\n", info->mode == 2 ? "Firmware" : "Bootloader");
    wrintf("modelID: %u\r\n", (unsigned)info->modelId);
    wrintf("modelName: \"%s\"\r\n", info->modelName);
    wrintf("hwVersion: %u\r\n", (unsigned)info->hwVersion);
    wrintf("hwBeta: %s\r\n", info->hwBeta == 1 ? "True" : "False");
    wrintf("fwVersion: %u\r\n", (unsigned)info->fwVersion);
    wrintf("fwTarget: %u\r\n", (unsigned)info->fwTarget);
    wrintf("fwRelease: %s\r\n", info->fwRelease);
    wrintf("---------------------------------------\r\n");
}
