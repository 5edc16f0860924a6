#include "logics/Logics.h"

#include <cstring>

int Logics_Initialize(Logics* engine, const char* storageFolder)
{
    if (engine == nullptr)
        return -1;
    const char* folder = storageFolder != nullptr ? storageFolder : LOGICS_STORAGE_FOLDER;
    size_t n = strlen(folder);
    if (n >= sizeof engine->storageFolder)
        return -1;
    memcpy(engine->storageFolder, folder, n + 1);
    return 0;
}
