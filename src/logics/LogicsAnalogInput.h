#pragma once

#include "logics/LogicsBlock.h"

#include <cstddef>
#include <cstdint>

// Block type 102 reads a board analog input (type 5, "Channel", direction
// input) as "Raw" and, by "SensorType", as "Output": the raw value, 0-10 V
// scaled to 0-50 or 0-100, or a PT1000 / NI1000-LG resistance as °C. It
// writes the measurement type its sensor needs into the peripheral's record
// once, so the board measures the right way.

// Resistance in ohms at each whole degree from -50 °C (index 0) to 119 °C.
constexpr size_t LOGICS_PT1000_ENTRIES = 170;
// Resistance in whole ohms at every 5 °C from -50 °C (index 0) to 120 °C.
constexpr size_t LOGICS_NI1000LG_ENTRIES = 35;

// The printed reference table, kept as it stands: its -40 °C entry sits
// 0.19 Ω above the standard curve, inside a sensor's own tolerance.
inline constexpr float Logics_AnalogInput_PT1000_LookupTable[LOGICS_PT1000_ENTRIES] = {
    803.1f,  807.0f,  811.0f,  815.0f,  818.9f,  822.9f,  826.9f,  830.8f,  834.8f,  838.8f,
    842.9f,  846.7f,  850.6f,  854.6f,  858.5f,  862.5f,  866.4f,  870.4f,  874.3f,  878.3f,
    882.2f,  886.2f,  890.1f,  894.0f,  898.0f,  901.9f,  905.9f,  909.8f,  913.7f,  917.7f,
    921.6f,  925.5f,  929.5f,  933.4f,  937.3f,  941.2f,  945.2f,  949.1f,  953.0f,  956.9f,
    960.9f,  964.8f,  968.7f,  972.6f,  976.5f,  980.4f,  984.4f,  988.3f,  992.2f,  996.1f,
    1000.0f, 1003.9f, 1007.8f, 1011.7f, 1015.6f, 1019.5f, 1023.4f, 1027.3f, 1031.2f, 1035.1f,
    1039.0f, 1042.9f, 1046.8f, 1050.7f, 1054.6f, 1058.5f, 1062.4f, 1066.3f, 1070.2f, 1074.0f,
    1077.9f, 1081.8f, 1085.7f, 1089.6f, 1093.5f, 1097.3f, 1101.2f, 1105.1f, 1109.0f, 1112.8f,
    1116.7f, 1120.6f, 1124.5f, 1128.3f, 1132.2f, 1136.1f, 1139.9f, 1143.8f, 1147.7f, 1151.5f,
    1155.4f, 1159.3f, 1163.1f, 1167.0f, 1170.8f, 1174.7f, 1178.5f, 1182.4f, 1186.2f, 1190.1f,
    1194.0f, 1197.8f, 1201.6f, 1205.5f, 1209.3f, 1213.2f, 1217.0f, 1220.9f, 1224.7f, 1228.6f,
    1232.4f, 1236.2f, 1240.1f, 1243.9f, 1247.7f, 1251.6f, 1255.4f, 1259.2f, 1263.1f, 1266.9f,
    1270.7f, 1274.5f, 1278.4f, 1282.2f, 1286.0f, 1289.8f, 1293.7f, 1297.5f, 1301.3f, 1305.1f,
    1308.9f, 1312.7f, 1316.6f, 1320.4f, 1324.2f, 1328.0f, 1331.8f, 1335.6f, 1339.4f, 1343.2f,
    1347.0f, 1350.8f, 1354.6f, 1358.4f, 1362.2f, 1366.0f, 1369.8f, 1373.6f, 1377.4f, 1381.2f,
    1385.0f, 1388.8f, 1392.6f, 1396.4f, 1400.2f, 1403.9f, 1407.7f, 1411.5f, 1415.3f, 1419.1f,
    1422.9f, 1426.6f, 1430.4f, 1434.2f, 1438.0f, 1441.7f, 1445.5f, 1449.3f, 1453.1f, 1456.8f,
};
inline constexpr uint16_t Logics_AnalogInput_NI_1000_LG_LookupTable[LOGICS_NI1000LG_ENTRIES] = {
    791,  811,  831,  851,  872,  893,  914,  935,  956,  978,  1000, 1022, 1045, 1068, 1091, 1114, 1138, 1162,
    1186, 1210, 1235, 1260, 1285, 1311, 1337, 1364, 1390, 1417, 1444, 1472, 1500, 1528, 1557, 1586, 1615,
};


// °C by linear interpolation between the table entries around ohms, clamped
// to the table's ends (-50 and 119 / 120). Single precision, as the board's
// own readings are.
float Logics_AnalogInput_PT1000_Lookup(float ohms);
float Logics_AnalogInput_NI_1000_LG_Lookup(float ohms);

// Measurement type the board needs for each sensor type ("SensorType" 22
// and above read as 0).
constexpr uint32_t LOGICS_SENSOR_TYPE_COUNT = 23;
inline constexpr uint8_t Logics_AIN_STYPE_TO_MTYPE[LOGICS_SENSOR_TYPE_COUNT] = {0, 1, 2, 1, 1, 0, 0, 1, 0, 0, 0, 0,
                                                                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

int Logics_AnalogInput_Initialize(LogicsBlock* block, void** object);
int Logics_AnalogInput_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_AnalogInput_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_AnalogInput_Work(void* object, double now, int pulse);
void Logics_AnalogInput_Dispose(void* object);
