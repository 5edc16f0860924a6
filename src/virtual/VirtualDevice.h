#pragma once
#include "foundation/LinkedList.h"
#include "foundation/uuid.h"

#include <cstdint>

// One device of the point database: a JSON document kept in the file
// "virtual/<uuid>.<model>" and the points its model made. Owned by the
// manager's device list.
//
// Document keys: "id" (UUID text), "name", "type" (the model's type), "model",
// "data" (the model's configuration), "connections" (texts "point>address"),
// "values" (point name to "TYPE(value)"); any other key stays.

typedef struct json_t json_t;
struct VirtualModel;
struct VirtualPoint;
struct ComValue;

constexpr uint64_t VIRTUALDEVICE_SAVE_MS = 10000; // spacing of device file saves

struct VirtualDevice {
    VirtualModel* model;
    json_t* document;      // one reference owned
    uuid id;               // parsed from "id"; its text is the device's address
    uint64_t lastSave;     // monotonic ms, 0 before the first save
    LinkedList points;     // of VirtualPoint, owned, in creation order
    void* handle;          // the model's own record, set by its create callback
    uint8_t dirty;         // the document itself changed (its module set it): save like a dirty point
    VirtualDevice* indexNext; // the manager's id index
    // Open-addressing index of the points by name (first in list order wins),
    // rebuilt when a point comes or goes; NULL: looked up along the list.
    VirtualPoint** pointSlots;
    uint32_t pointSlotCount;  // a power of two
};

// The file path "virtual/<uuid>.<model>", built from the parsed id's own
// text. 0; -1 the name is no safe path component (or does not fit).
int VirtualDevice_Path(const VirtualDevice* device, char* out, size_t size);

// Takes a reference on the document, loads the saved connections and values
// from the device file or writes a fresh file when there is none (a file that
// does not parse as an object is first kept as "<file>.bad"), then calls the
// model's create. 0; -2 the file was not written or the damaged file could
// not be set aside (it stays); -3 the model's create failed.
int VirtualDevice_Initialize(VirtualDevice* device, VirtualModel* model, json_t* document);
// 0; -1 no memory; -2 initialisation failed (nothing kept).
int VirtualDevice_InitializePtr(VirtualModel* model, json_t* document, VirtualDevice** out);
// Frees every point and releases the document; no model callback, files untouched.
void VirtualDevice_Dispose(VirtualDevice* device);
void VirtualDevice_DisposePtr(VirtualDevice** device);

// 0 loaded (its "connections" and "values" copied into the document); 1 no
// readable file.
int VirtualDevice_LoadFile(VirtualDevice* device);
// Rebuilds "connections" and "values" and rewrites the file atomically
// (indent 1); clears dirty on every point and sets the last save time.
// 0 (also when the content is in place but the folder was not synced);
// -1 no document; -2 dump failed.
int VirtualDevice_SaveFile(VirtualDevice* device);
// Removes the device file: 0; -1 the file was not removed.
int VirtualDevice_Delete(VirtualDevice* device);

// The staging path "virtual/<uuid>.save", built from the parsed id's own
// text. 0; -1 the name is no safe path component (or does not fit).
int VirtualDevice_SavePath(const VirtualDevice* device, char* out, size_t size);
// Runs the model's create with data and keeps the point set whole: a failed
// create has the points it made destroyed; after a successful one every older
// point sharing its name with a point the create made goes (a module that
// frees only its record in destroy leaves its points behind), then the saved
// connections are applied again. Points a create did not remake stay.
// 0, or create's non-zero result; 0 without a create callback.
int VirtualDevice_ModelCreate(VirtualDevice* device, json_t* data);
// The configuration for the "get" command, a new value for the caller: the
// staged data with "commited" false, else a copy of "data" with "commited"
// true; NULL with neither. A staging file that does not load as an object is
// removed.
json_t* VirtualDevice_GetData(VirtualDevice* device);
// Stages data in the staging file (atomic, indent 1); the device itself is
// unchanged. 0; -1 no path; else the rewrite's negative result.
int VirtualDevice_SetData(VirtualDevice* device, json_t* data);
// Applies the staged data: destroy, create with the new data, save the
// device file, then remove the staging file. Every failure after destroy runs
// create again with the data in force before, and leaves the device file and
// the staging file as they were. 0; -1 no staging file; -2 it does not load
// (removed); -3 destroy failed; -4 create refused the new data; -5 the
// device file was not saved.
int VirtualDevice_CommitData(VirtualDevice* device);

// Makes a point from a definition (the reference is consumed) and applies the
// saved connections that name it. 0; -1 no "name"; -2 the point was not made.
int VirtualDevice_CreatePoint(VirtualDevice* device, json_t* definition, VirtualPoint** out);
// 0 (unlisted, freed, pointer cleared); -1 no point.
int VirtualDevice_DestroyPoint(VirtualDevice* device, VirtualPoint** point);
// By name; a text with '>' compares only the part before it. 0 found, 1 not.
int VirtualDevice_GetPoint(VirtualDevice* device, const char* name, VirtualPoint** out);
// -1 no such point, else VirtualPoint_Connect's / VirtualPoint_Disconnect's result.
int VirtualDevice_ConnectPoint(VirtualDevice* device, const char* name, const char* address);
int VirtualDevice_DisconnectPoint(VirtualDevice* device, const char* name, const char* address);
// Applies every saved connection of the document: the number newly made.
int VirtualDevice_ConnectPoints(VirtualDevice* device);

// Every point's cycle, then a save when a point is dirty and the last save
// is 10000 ms old. 0.
int VirtualDevice_Work(VirtualDevice* device, uint64_t now);

// Forwarders to the manager.
int VirtualDevice_TransmitPoint(VirtualDevice* device, VirtualPoint* point, const char* address, const ComValue* value);
int VirtualDevice_PointUpdate(VirtualDevice* device, VirtualPoint* point, const ComValue* value);
int VirtualDevice_ReceivePoint(VirtualDevice* device, const char* address, ComValue* value);
