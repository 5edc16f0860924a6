#include "core/VornCore.h"

VornCore g_VornCore;
