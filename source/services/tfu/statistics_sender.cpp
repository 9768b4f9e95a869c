/*
 * Sends product update events as records, in two stages. StatisticsSender keeps the information
 * provider between calls and checks permission; a permitted call then creates a
 * OnceStatisticsSender. That object gets a record sender from the send checker, finds the event's
 * serialization descriptor and passes event and descriptor on together. Concurrent calls share the
 * provider pointer, which is set under the mutex, while the record sender belongs to a single
 * call.
 */
#include "statistics_sender.h"

#include <string>

#include "zel/rtl/check.h"
#include "zel/rtl/objclient.h"
#include "zel/rtl/trace.h"
#include "zel/services/meta_info.h"

namespace vq::service::tfu {

namespace {

namespace trace = zel::trace;
using bl::product_update::ProductUpdateEvent;

// A failed result check followed by an explanation, as the boolean checks write theirs.
template <class... Parts>
void TraceFailedWithText(zel::ITracer* tracer, const char* file, std::int32_t line, const char* expression,
                         zel::result_t result, const Parts&... parts) noexcept {
    trace::Record record(tracer, trace::kError);
    if (!record.IsOpen()) return;
    trace::AppendCheckFailureHead(record, file, line, expression, zel::check::kSucceededText);
    record << "result = " << trace::ResultCode{result};
    (record << ... << parts);
}

// A macro, so that __FILE__ and __LINE__ name the place of the failed check and not the function
// above. At least one text part must follow the result, because __VA_ARGS__ stands after a comma.
#define VQ_TRACE_FAILED_WITH_TEXT(tracer, expression, result, ...) \
    TraceFailedWithText((tracer), __FILE__, __LINE__, expression, (result), __VA_ARGS__)

// "0x" and the identifier in lower-case hexadecimal without leading zeros.
std::u16string StructName(zel::types::serid_t serid) {
    std::u16string digits;
    // Takes the lowest digit first and inserts it in front: 0x1a3 gives "3", "a3", then "1a3". The
    // test comes after the body, so an identifier of 0 still gives "0x0".
    do {
        digits.insert(digits.begin(), static_cast<char16_t>("0123456789abcdef"[serid & 0xf]));
        serid >>= 4;
    } while (serid != 0);
    return u"0x" + digits;
}

} // namespace

StatisticsSender::StatisticsSender(const zel::DirectCreationContext& context)
    : TracerProvider(context.tracer), ServiceLocatorProvider(context.locator) {
    trace::FunctionEntry(GetTracer(), "vq::service::tfu::StatisticsSender::StatisticsSender");
}

zel::result_t StatisticsSender::InitializeIfNeeded() {
    // Held over both the test and the lookup, so two first calls cannot write the pointer at the
    // same time. After a failed lookup the next call tries again if the pointer is still empty.
    std::lock_guard lock(m_lock);
    if (!m_statisticsInfoProvider) {
        const zel::result_t result = zel::GetInterface(GetServiceLocator(), m_statisticsInfoProvider.Ref());
        if (ZEL_FAILED(result)) {
            VQ_TRACE_FAILED_WITH_TEXT(
                GetTracer(), "zel::GetInterface(GetServiceLocator(), m_statisticsInfoProvider.Ref())", result,
                "Unable to get IStatisticsInfoProvider. ");
            return result;
        }
    }
    return zel::sOk;
}

zel::result_t StatisticsSender::Send(const ProductUpdateEvent& updateEvent) {
    return zel::Boundary(GetTracer(), "vq::service::tfu::StatisticsSender::Send: ", [&]() -> zel::result_t {
        trace::FunctionEntry(GetTracer(), "vq::service::tfu::StatisticsSender::Send");

        ZEL_RETURN_IF_FAILED(GetTracer(), InitializeIfNeeded());

        // Set once under the lock and never replaced, so it is read without it.
        const zel::result_t resultAllow = m_statisticsInfoProvider->IsAllowed();
        // Three outcomes: a failure goes back to the caller unchanged, sOk continues, and any
        // other success code means disabled and becomes sFalse.
        ZEL_RETURN_IF_FAILED(GetTracer(), resultAllow);
        if (resultAllow != zel::sOk) {
            ZEL_TRACE(GetTracer(), trace::kInfo) << "TFU statistics disabled";
            return zel::sFalse;
        }

        // A fresh sender per call: the send itself runs unlocked.
        auto* created =
            zel::detail::ObjectImpl<OnceStatisticsSender>::TryCreate(GetServiceLocator(), GetTracer());
        if (!created) {
            zel::trace::TraceCheckFailure(GetTracer(), __FILE__, __LINE__, "onceSender",
                                          zel::check::kSucceededText, zel::eOutOfMemory);
            return zel::eOutOfMemory;
        }
        // Attach takes over the reference that came with creation instead of adding one, so the
        // object is released when the lambda ends.
        const auto onceSender = zel::ComPtr<OnceStatisticsSender>::Attach(created);
        ZEL_RETURN_IF_FAILED(GetTracer(), onceSender->Send(updateEvent));
        return zel::sOk;
    });
}

OnceStatisticsSender::OnceStatisticsSender(zel::IServiceLocator* locator, zel::ITracer* tracer)
    : TracerProvider(tracer), ServiceLocatorProvider(locator) {}

zel::result_t OnceStatisticsSender::Initialize() {
    trace::FunctionEntry(GetTracer(), "vq::service::tfu::OnceStatisticsSender::Initialize");
    // Makes the object single-use: once a record sender is stored, another Send on it ends here
    // with eAlreadyExists.
    ZEL_RETURN_IF_FALSE(GetTracer(), !m_statisticsSender, "already initialized", zel::eAlreadyExists);

    zel::ComPtr<bl::statistics::IStatisticsSendChecker> checker;
    zel::result_t result = zel::GetInterface(GetServiceLocator(), checker.Ref());
    if (ZEL_FAILED(result)) {
        VQ_TRACE_FAILED_WITH_TEXT(GetTracer(), "zel::GetInterface(GetServiceLocator(), checker.Ref())",
                                  result, "Unable to get IStatisticsSendChecker. ",
                                  trace::ResultCode{result});
        return result;
    }

    const std::u16string structName = StructName(zel::SerObjId_Unqualified<ProductUpdateEvent>::eIID);
    zel::ComPtr<bl::statistics::IStatisticsRecordSender> sender;
    // The name is passed as a begin and an end pointer into structName, which therefore has to
    // stay alive and unchanged during the call.
    result = checker->NeedToSend(structName.data(), structName.data() + structName.size(), sender.Ref());
    if (ZEL_FAILED(result)) {
        VQ_TRACE_FAILED_WITH_TEXT(GetTracer(), "checker->NeedToSend(structName, sender.Ref())", result,
                                  " NeedToSend failed for '", structName, "'. ", trace::ResultCode{result});
        return result;
    }
    // NeedToSend may succeed without handing out a sender. The pointer is then stored empty, and
    // Send turns that into eNotInitialized.
    m_statisticsSender = sender;
    return zel::sOk;
}

zel::result_t OnceStatisticsSender::GetEventDescriptor(const zel::SerObjDescriptor* builtIn,
                                                       const zel::SerObjDescriptor** out) {
    // An alias for the caller's pointer: the assignment and GetMetaInfo below write straight into
    // it, so `out` must not be null.
    const zel::SerObjDescriptor*& sd = *out;
    sd = builtIn;
    if (sd) return zel::sOk;
    zel::ComPtr<zel::IMetaInfoProvider> metaInfoProvider;
    ZEL_RETURN_IF_FAILED(GetTracer(), zel::GetInterface(GetServiceLocator(), metaInfoProvider.Ref()));
    ZEL_RETURN_IF_FAILED(
        GetTracer(), metaInfoProvider->GetMetaInfo(zel::SerObjId_Unqualified<ProductUpdateEvent>::eIID, &sd));
    // Success without a descriptor counts as an error, so sOk from this method guarantees a
    // non-null `*out`.
    ZEL_RETURN_IF_FALSE(GetTracer(), !!sd, "not initialized serialize descriptor", zel::eUnexpected);
    return zel::sOk;
}

zel::result_t OnceStatisticsSender::Send(const ProductUpdateEvent& updateEvent) {
    trace::FunctionEntry(GetTracer(), "vq::service::tfu::OnceStatisticsSender::Send");
    // Has to come first, since it is what sets m_statisticsSender.
    ZEL_RETURN_IF_FAILED(GetTracer(), Initialize());
    ZEL_RETURN_IF_FALSE(GetTracer(), !!m_statisticsSender, "not initialized sender", zel::eNotInitialized);

    const zel::SerObjDescriptor* sd = nullptr;
    ZEL_RETURN_IF_FAILED(
        GetTracer(), GetEventDescriptor(zel::SerObjDescriptorImpl<ProductUpdateEvent>::GetDescriptor(), &sd));

    // Holds the address of the caller's event, not a copy, so updateEvent must outlive the send
    // below.
    const bl::statistics::RecordRef record{&updateEvent, sd, nullptr};
    return m_statisticsSender->Send(record);
}

} // namespace vq::service::tfu
