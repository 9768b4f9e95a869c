// What a class that the module creates directly (zelCreateObject) is constructed with.
#pragma once

#include "zel/rtl/iobject.h"
#include "zel/services/tracer.h"

namespace zel {

// The object takes its own references to what it keeps and copies the settings record.
struct DirectCreationContext {
    IServiceLocator* locator;
    ITracer* tracer;
    const void* settings;
};

} // namespace zel
