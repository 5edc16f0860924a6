#pragma once

// The logic engine as its applications see it. Until the Logics service
// arrives it holds only the folder of the block storage documents.

constexpr const char* LOGICS_STORAGE_FOLDER = "Logics/storage";
constexpr unsigned LOGICS_FOLDER_MAX = 256; // bytes of the folder text, NUL included

struct Logics {
    char storageFolder[LOGICS_FOLDER_MAX];
};

// Sets the storage folder (NULL: "Logics/storage"). 0; -1 the text does not fit.
int Logics_Initialize(Logics* engine, const char* storageFolder);
