// The interfaces of the zel object model. Every interface is an abstract class with no
// data and no virtual destructor; AddRef, Release and QueryInterface are slots 0 to 2.
#pragma once

#include "zel/rtl/base.h"

namespace zel {

struct IObject {
    static constexpr iid_t IID = 0x00000000;
    virtual std::int32_t ZEL_CALL AddRef() = 0;
    virtual std::int32_t ZEL_CALL Release() = 0;
    virtual result_t ZEL_CALL QueryInterface(iid_t iid, void** object) = 0;

protected:
    IObject() = default;
    IObject(const IObject&) = default;
    IObject& operator=(const IObject&) = default;
    ~IObject() = default;
};

// Notification interfaces derive from IEvents; their results are ignored by the caller.
struct IEvents : IObject {};

struct IWeakReference : IObject {
    static constexpr iid_t IID = 0x093b54f2;
};

struct IServiceLocator : IObject {
    static constexpr iid_t IID = 0xffffffff; // our own id; reached only through creation parameters
    virtual result_t ZEL_CALL GetInterface(iid_t iid, std::uint32_t reserved, void** object) = 0;
};

struct IObjectFactory : IObject {
    static constexpr iid_t IID = 0x80077a33;
    virtual result_t ZEL_CALL CreateInstance(IServiceLocator* locator, iid_t iid, void** object) = 0;
};

struct IRunnable : IObject {
    static constexpr iid_t IID = 0xe8305a5d;
    virtual result_t ZEL_CALL Run() = 0;
};

struct IIO : IObject {
    static constexpr iid_t IID = 0x0000000a;
    virtual result_t ZEL_CALL Read(void* buffer, std::uint32_t count, std::uint32_t* read) = 0;
    virtual result_t ZEL_CALL Write(const void* buffer, std::uint32_t count, std::uint32_t* written) = 0;
    virtual result_t ZEL_CALL Seek(std::uint32_t origin, std::int64_t offset, std::uint64_t* position) = 0;
    virtual result_t ZEL_CALL GetPosition(std::uint64_t* position) = 0;
    virtual result_t ZEL_CALL GetSize(std::uint64_t* size) = 0;
    virtual result_t ZEL_CALL SetSize(std::uint64_t size) = 0;
    virtual result_t ZEL_CALL Flush() = 0;
};

} // namespace zel
