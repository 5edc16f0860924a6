#pragma once
#include <cstdint>

// The point-database model "MBS" ("Modbus Device") of the Modbus App: its
// devices' "data" chooses the kind, "master" (a remote slave on a master
// line) or "slave" (the controller as a slave with its own engine).

typedef struct json_t json_t;
struct VirtualDevice;
struct VirtualModel;

constexpr const char* MBS_MODEL = "MBS";

// Registers the model with create and destroy; the model, or NULL (logged).
VirtualModel* MBS_Register(void);
// By "type": -1 missing, -2 another text (both logged), else the kind's create.
int MBS_Create(VirtualModel* model, void* user, json_t* data, VirtualDevice* device);
// The Modbus side of the device by the kind its record was made as:
// 0; -1 no such device.
int MBS_Destroy(void* user, const char* id);
// Releases the Modbus side of one device of the model (nothing without a
// record); the device stays in the point database.
void MBS_Release(VirtualDevice* device);
// One work turn of one device's record (nothing without one).
void MBS_Work(VirtualDevice* device, uint64_t now);
