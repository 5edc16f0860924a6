/*
 * Routes one device model to either the Modbus master or the Modbus slave code. Creation chooses
 * by the "type" text, while release and work choose by the int32_t read from the start of the
 * record in device->handle. Both record types must therefore keep their kind as the first member.
 */
#include "devices/MBS.h"

#include "Libs/JSON/JSON.h"
#include "devices/ModbusMasterDevice.h"
#include "devices/ModbusSlaveDevice.h"
#include "foundation/wrintf.h"
#include "virtual/VirtualDevice.h"
#include "virtual/VirtualManager.h"

#include <cstring>

VirtualModel* MBS_Register(void)
{
    VirtualModel* model = VirtualManager_RegisterModel(NULL, "device", MBS_MODEL, "Modbus Device");
    if (model == NULL) {
        wrintf("MBS_Register: VirtualManager_RegisterModel failed\n");
        return NULL;
    }
    // From here on the manager reaches the model through these pointers; work turns have no
    // pointer here and come in through MBS_Work.
    model->create = MBS_Create;
    model->destroy = MBS_Destroy;
    model->get = NULL;
    return model;
}

int MBS_Create(VirtualModel* model, void* user, json_t* data, VirtualDevice* device)
{
    const char* type = JSON_getString(data, "type", NULL, NULL);
    if (type == NULL) {
        wrintf("MBS_Create: missing required 'type' field in data (expected 'master' or 'slave')\n");
        return -1;
    }
    // The comparison is exact: "Master" ends in -2.
    if (strcmp(type, "master") == 0)
        return ModbusMasterDevice_Create(model, user, data, device);
    if (strcmp(type, "slave") == 0)
        return ModbusSlaveDevice_Create(model, user, data, device);
    wrintf("MBS_Create: unknown type '%s' (expected 'master' or 'slave')\n", type);
    return -2;
}

void MBS_Release(VirtualDevice* device)
{
    if (device == NULL || device->handle == NULL)
        return;
    // The kind the record was made as: "data" may have been replaced since.
    int32_t kind = *(const int32_t*)device->handle;
    if (kind == ModbusDeviceKind_Slave)
        ModbusSlaveDevice_Release((ModbusSlaveDevice*)device->handle);
    else
        ModbusMasterDevice_Release((ModbusMasterDevice*)device->handle);
    // With the handle cleared, a second release or a later MBS_Work returns at its first test.
    device->handle = NULL;
}

int MBS_Destroy(void*, const char* id)
{
    VirtualDevice* device = NULL;
    // The id is tested first, so the lookup is not called with a null id.
    if (id == NULL || VirtualManager_GetDeviceByID(id, &device) != 0 || device == NULL) {
        wrintf("MBS_Destroy: Device %s not found\n", id != NULL ? id : "(none)");
        return -1;
    }
    MBS_Release(device);
    return 0;
}

void MBS_Work(VirtualDevice* device, uint64_t now)
{
    if (device == NULL || device->handle == NULL)
        return;
    int32_t kind = *(const int32_t*)device->handle;
    if (kind == ModbusDeviceKind_Slave)
        ModbusSlaveDevice_Work((ModbusSlaveDevice*)device->handle, now);
    else if (kind == ModbusDeviceKind_Master)
        ModbusMasterDevice_Work((ModbusMasterDevice*)device->handle, now);
}
