// JSON documents over zel::IIO streams as storage nodes. Objects are child nodes; every other
// member (number, string, boolean, null, array) is a value. Members keep their order, and a
// member nobody touches is written back with the value it was read with.
//
// Values: booleans as JSON booleans; the integer types as JSON integers (a read checks the
// range of the holder's type); 8-bit strings as JSON strings (they must be UTF-8); UTF-16
// strings as UTF-8 JSON strings; binary as an array of byte numbers; an empty variant as null.
// A holder of kTypeVariant reads what the member holds: uint32 or uint64 for a non-negative
// integer, int32 or int64 for a negative one (the smaller type that fits), bool, string, binary,
// or empty for null. Floating-point numbers are kept but read as no holder type (eInvalidType).
#pragma once

#include <cstdint>

#include "host/core/host_object.h"
#include "zel/services/serializer.h"
#include "zel/services/storage.h"

namespace vq::host {

// Nesting below the top-level object that any document may reach, whatever its settings say:
// deeper input is a syntax error, a deeper AppendNode fails with eOutOfRange.
inline constexpr std::uint32_t kJsonMaxNesting = 512;
inline constexpr std::uint32_t kJsonNoLimit = 0xffffffff;

// Opens the document in the stream (read from position 0 to its size) as its top-level node.
// - An empty stream is an empty document.
// - Text that is not JSON, JSON that is not an object, or nesting beyond the limit:
//   eSyntaxError. A stream longer than settings->maxLength: eInvalidSize. Nothing is written.
// - settings may be null (no limits); maxDepth counts levels below the top-level object;
//   flags are not used.
// - A read-only document refuses every change with eAccessDenied; its Flush writes nothing.
// Every node of one document shares one lock, and a node stays usable when its siblings change;
// a removed node is detached (what is written into it no longer reaches the document).
// Flush on any node sets the stream's size to the length of the whole document, writes it from
// position 0 and flushes the stream; a text longer than maxLength fails with eInvalidSize and
// leaves the stream as it was. The text is compact (no spaces or line breaks).
zel::result_t OpenJsonStorage(zel::IIO* io, bool readOnly, const zel::JsonStorageSettings* settings,
                              zel::IStorageNode** storage);

class JsonStorageFactory final : public HostObject<zel::IJsonStorageFactory> {
public:
    zel::result_t ZEL_CALL Reserved3() override { return zel::eNotImplemented; }
    zel::result_t ZEL_CALL OpenJsonStorage(zel::IIO* io, bool readOnly,
                                           const zel::JsonStorageSettings* settings,
                                           zel::IStorageNode** storage) override {
        return vq::host::OpenJsonStorage(io, readOnly, settings, storage);
    }
};

} // namespace vq::host
