// Sequences of memory IO operations over a caller's string, checked after every step against a
// plain model of the documented behaviour: reads stop at the end, writes grow the string with
// zero bytes before them, seeks refuse to leave the 64-bit range, sizes of 4 GiB and more are
// refused, and the string the caller holds is always exactly the stream's content.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "zel/rtl/comptr.h"
#include "zel/rtl/memory_io.h"

namespace {

constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
// 1 MiB, the largest size a growing write may reach here; larger growth below 4 GiB is skipped.
constexpr std::uint64_t kLargest = std::uint64_t{1} << 20;

// Offsets and sizes: small ones, or ones at or beyond 4 GiB (refused without allocating).
std::uint64_t Amount(fuzz::Input& in) {
    // Six of the eight kinds give 0 to 4095. Kind 0 starts at exactly 4 GiB, and kind 1 lies just
    // under the top of the 64-bit range, where adding to it can wrap.
    const std::uint8_t kind = in.Byte();
    const std::uint64_t small = in.Number<std::uint16_t>() % 4096;
    switch (kind % 8) {
        case 0:
            return k4GiB + small;
        case 1:
            return UINT64_MAX - small;
        default:
            return small;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    // The stream works on this string directly, so it is declared before io and destroyed after
    // it. The model starts with the same bytes, at most 63 of them.
    zel::types::string_t text(in.Bytes(in.Byte() % 64).c_str());
    std::string model(text.view());
    std::uint64_t position = 0;
    zel::ComPtr<zel::IIO> io;
    FUZZ_CHECK(zel::memory_io::CreateReadWriteIo<zel::memory_io::ExternalStorageTraits>(text, io.Ref()) ==
               zel::sOk);

    for (int step = 0; step < 64 && !in.Empty(); ++step) {
        switch (in.Byte() % 6) {
            case 0: { // Read
                // The remainder keeps the buffer under 8 KiB for the huge amounts too: 4 GiB + 5
                // becomes 5, and UINT64_MAX - 5 becomes 8186.
                const std::uint32_t count = static_cast<std::uint32_t>(Amount(in) % 8192);
                std::string buffer(count, '\x5a');
                // 12345 is more than any count asked for, so a call that leaves the output unset
                // fails the check below.
                std::uint32_t read = 12345;
                FUZZ_CHECK(io->Read(buffer.data(), count, &read) == zel::sOk);
                std::uint64_t expected = 0;
                // A seek or a shrink can leave the position past the end. Nothing is read then,
                // and the test also keeps the subtraction from wrapping.
                if (position < k4GiB && position < model.size())
                    expected = std::min<std::uint64_t>(count, model.size() - position);
                FUZZ_CHECK(read == expected);
                // std::string::compare throws when the start lies past the end of the model, so an
                // empty read must skip it.
                if (read)
                    FUZZ_CHECK(buffer.compare(0, read, model, static_cast<std::size_t>(position), read) == 0);
                position += read;
                break;
            }
            case 1: { // Write
                const std::string bytes = in.Bytes(in.Byte());
                const auto count = static_cast<std::uint32_t>(bytes.size());
                // Written as a subtraction so that it cannot wrap. With size 10, position 20 and 3
                // bytes the string grows to 23, with zeros at 10 to 19. A write of no bytes past
                // the end counts as growing too, up to the position.
                const bool grows = position > model.size() || count > model.size() - position;
                // The first test catches a sum that would wrap, so the second can add. An end of
                // exactly 4 GiB is already refused. A write that stays within the string is not
                // refused.
                const bool refused = grows && (position > UINT64_MAX - count || position + count >= k4GiB);
                // Growing to gigabytes is allowed, and costs gigabytes: not here.
                if (grows && !refused && position + count > kLargest) break;
                std::uint32_t written = 12345;
                const zel::result_t result = io->Write(bytes.data(), count, &written);
                if (refused) {
                    // A refused write changes neither model nor position; later steps check that
                    // the stream agrees.
                    FUZZ_CHECK(result == zel::eOutOfMemory && written == 0);
                } else {
                    FUZZ_CHECK(result == zel::sOk && written == count);
                    // The resize comes first because replace needs a start within the string; it
                    // also fills the gap with zeros.
                    if (grows) model.resize(static_cast<std::size_t>(position + count), '\0');
                    model.replace(static_cast<std::size_t>(position), count, bytes);
                    position += count;
                }
                break;
            }
            case 2: { // Seek
                // 0 counts from the start, 1 from the position, 2 from the end. 3 is none of
                // these, and the model expects it to succeed and go to position 0.
                const std::uint32_t origin = in.Byte() % 4;
                const bool back = in.Byte() & 1;
                const std::uint64_t amount = Amount(in);
                // Clearing the top bit keeps the value within int64, so negating it cannot
                // overflow. UINT64_MAX becomes INT64_MAX.
                const std::int64_t offset = back ? -static_cast<std::int64_t>(amount & INT64_MAX)
                                                 : static_cast<std::int64_t>(amount & INT64_MAX);
                std::uint64_t reported = 12345;
                const zel::result_t result = io->Seek(origin, offset, &reported);
                std::uint64_t expected = position;
                bool valid = true;
                if (origin == 0) {
                    // A negative offset from the start is accepted as an unsigned position: -1
                    // becomes UINT64_MAX. This is how the position gets close to the top of the
                    // range.
                    expected = static_cast<std::uint64_t>(offset);
                } else if (origin == 1 || origin == 2) {
                    const std::uint64_t base = origin == 1 ? position : model.size();
                    const std::uint64_t magnitude =
                        offset < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(offset)
                                   : static_cast<std::uint64_t>(offset);
                    // When the result would leave the range, expected holds a wrapped value, which
                    // is not used because valid is false.
                    if (offset < 0)
                        valid = magnitude <= base, expected = base - magnitude;
                    else
                        valid = magnitude <= UINT64_MAX - base, expected = base + magnitude;
                } else {
                    expected = 0;
                }
                if (valid) {
                    FUZZ_CHECK(result == zel::sOk && reported == expected);
                    position = expected;
                } else {
                    // The position stays where it was, and the reported value is not looked at.
                    FUZZ_CHECK(result == zel::eInvalidArgument);
                }
                break;
            }
            case 3: { // SetSize
                const std::uint64_t wanted = Amount(in);
                const zel::result_t result = io->SetSize(wanted);
                if (wanted >= k4GiB) {
                    FUZZ_CHECK(result == zel::eOutOfMemory);
                } else {
                    FUZZ_CHECK(result == zel::sOk);
                    // The position does not move with the size, so after a shrink it may lie past
                    // the end.
                    model.resize(static_cast<std::size_t>(wanted), '\0');
                }
                break;
            }
            case 4: { // GetSize, GetPosition
                std::uint64_t value = 0;
                FUZZ_CHECK(io->GetSize(&value) == zel::sOk && value == model.size());
                FUZZ_CHECK(io->GetPosition(&value) == zel::sOk && value == position);
                break;
            }
            default:
                FUZZ_CHECK(io->Flush() == zel::sOk);
                break;
        }
        // The caller's string is the content, with its terminating zero in place.
        FUZZ_CHECK(text.size() == model.size());
        // Refused and skipped operations come through here as well, since their break leaves the
        // switch and not the loop. Content changed by a failed call is therefore noticed in the
        // same step.
        FUZZ_CHECK(std::string(text.view()) == model);
        FUZZ_CHECK(text.c_str()[text.size()] == '\0');
    }
    return 0;
}
