#pragma once
#include "logics/LogicsBlock.h"

// Block type 0, InlinePage: a nested program ("pageData") run at the page's
// place in the outer order, its port blocks exposed as the page's own ports
// by their "Name": a wire into a page input feeds the nested input port
// block of that name, a wire from a page output reads the nested output
// port block of that name. "PageEnable" false drops the nested program,
// true builds it anew (block storage brings its state back).
int Logics_InlinePage_Initialize(LogicsBlock* block, void** object);
int Logics_InlinePage_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_InlinePage_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_InlinePage_Work(void* object, double now, int pulse);
void Logics_InlinePage_Dispose(void* object);
