#pragma once
// A device model for tests, benchmarks and fuzz targets of the point
// database: its create makes the points listed in "data" ({"points": [point
// definitions]}) and keeps one small record per device in the device's
// handle; destroy frees that record. Every call is recorded, and either
// callback fails on demand.
#include "Libs/JSON/jansson_api.h"
#include "foundation/WAllocator.h"
#include "virtual/VirtualDevice.h"
#include "virtual/VirtualManager.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

struct VirtualTestModel {
    VirtualModel* model = nullptr;
    std::vector<std::string> calls; // "create:<id>", "destroy:<id>", "get"
    int createResult = 0;           // non-zero: create fails with it (after making the points)
    int destroyResult = 0;
    std::map<std::string, void*> records; // device id text -> record from WAllocator

    // Registers the model (type "device") on g_VirtualManager.
    VirtualModel* Register(const char* name, const char* type = "device")
    {
        model = VirtualManager_RegisterModel(this, type, name, "Test model");
        if (model != nullptr) {
            model->create = Create;
            model->get = Get;
            model->destroy = Destroy;
        }
        return model;
    }
    // Forgets the model (the manager frees it) and frees the records left.
    void Unregister()
    {
        if (model != nullptr)
            VirtualManager_UnregisterModel(model);
        model = nullptr;
        FreeRecords();
    }
    void FreeRecords()
    {
        for (auto& r : records)
            WAllocator_Free(r.second);
        records.clear();
    }
    ~VirtualTestModel() { FreeRecords(); }

    static int Create(VirtualModel*, void* user, json_t* data, VirtualDevice* device)
    {
        VirtualTestModel* self = static_cast<VirtualTestModel*>(user);
        self->calls.push_back(std::string("create:") + device->id.text);
        json_t* points = jansson_object_get(data, "points");
        size_t i;
        json_t* definition;
        jansson_array_foreach(points, i, definition)
        {
            VirtualDevice_CreatePoint(device, jansson_incref(definition), nullptr);
        }
        if (self->createResult != 0)
            return self->createResult;
        void* record = WAllocator_Alloc(16);
        auto old = self->records.find(device->id.text);
        if (old != self->records.end())
            WAllocator_Free(old->second);
        self->records[device->id.text] = record;
        device->handle = record;
        return 0;
    }
    static json_t* Get(void* user)
    {
        static_cast<VirtualTestModel*>(user)->calls.push_back("get");
        return jansson_object();
    }
    static int Destroy(void* user, const char* id)
    {
        VirtualTestModel* self = static_cast<VirtualTestModel*>(user);
        self->calls.push_back(std::string("destroy:") + id);
        if (self->destroyResult != 0)
            return self->destroyResult;
        auto r = self->records.find(id);
        if (r != self->records.end()) {
            WAllocator_Free(r->second);
            self->records.erase(r);
        }
        return 0;
    }
};
