// The reference host's statistics services: the information provider that fills the host-owned
// part of a record and says whether statistics may be sent, the send checker that picks the
// record sender per record type, a record sender that appends each record as one JSON line to a
// file, and the lookup of descriptors by record identifier. Every answer can be configured so
// tests can disable or fail each step.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bl/product_update/product_update_event.h"
#include "bl/statistics/statistics_services.h"
#include "host/core/host_object.h"
#include "host/core/service_locator.h"
#include "host/core/storage/serializer.h"
#include "zel/services/meta_info.h"
#include "zel/services/serializer.h"

namespace vq::host {

class StatisticsInfoProvider final : public HostObject<bl::statistics::IStatisticsInfoProvider> {
public:
    // The values FillInfo writes: the whole record is assigned, so a configured event type,
    // category or code reaches the caller too.
    explicit StatisticsInfoProvider(bl::product_update::ProductUpdateEvent info);

    zel::result_t ZEL_CALL IsAllowed() override;
    zel::result_t ZEL_CALL FillInfo(bl::product_update::ProductUpdateEvent& updateEvent) override;

    // 0: allowed (the default), 1: disabled, negative: IsAllowed fails with it.
    void SetAllowed(zel::result_t answer) { m_allowed = answer; }
    // A failure leaves the record untouched and is returned.
    void SetFillResult(zel::result_t result) { m_fillResult = result; }
    void SetInfo(const bl::product_update::ProductUpdateEvent& info);

    std::uint32_t IsAllowedCalls() const { return m_isAllowedCalls; }
    std::uint32_t FillInfoCalls() const { return m_fillInfoCalls; }

private:
    std::atomic<zel::result_t> m_allowed{zel::sOk};
    std::atomic<zel::result_t> m_fillResult{zel::sOk};
    std::atomic<std::uint32_t> m_isAllowedCalls{0};
    std::atomic<std::uint32_t> m_fillInfoCalls{0};
    std::mutex m_lock;
    bl::product_update::ProductUpdateEvent m_info;
};

// Host-owned values of this machine and process.
bl::product_update::ProductUpdateEvent DefaultStatisticsInfo();

class StatisticsSendChecker final : public HostObject<bl::statistics::IStatisticsSendChecker> {
public:
    zel::result_t ZEL_CALL NeedToSend(const char16_t* begin, const char16_t* end,
                                      bl::statistics::IStatisticsRecordSender** sender) override;

    // Records of that struct name go to `sender`; null means "do not send" (success, no sender).
    void SetSender(const std::u16string& structName, bl::statistics::IStatisticsRecordSender* sender);
    // For struct names without an entry of their own.
    void SetDefaultSender(bl::statistics::IStatisticsRecordSender* sender);
    // A failure is returned with no sender.
    void SetResult(zel::result_t result) { m_result = result; }

    // The struct names asked about, in order.
    std::vector<std::u16string> Asked() const;

private:
    mutable std::mutex m_lock;
    std::map<std::u16string, zel::ComPtr<bl::statistics::IStatisticsRecordSender>> m_senders;
    zel::ComPtr<bl::statistics::IStatisticsRecordSender> m_defaultSender;
    std::vector<std::u16string> m_asked;
    std::atomic<zel::result_t> m_result{zel::sOk};
};

// Appends each record, serialized through its descriptor into a JSON object, as one line, and
// flushes the file. Lines from concurrent sends never interleave.
//
// With an outbox (a storage in the state store) a record waits there instead: it becomes durable
// with the store's next Flush, the one that stores the end of the process that sent it, so a
// power cut keeps both or neither. Deliver then moves the waiting records to the file, each one
// exactly once even when a cut interrupts it.
class JsonLineRecordSender final : public HostObject<bl::statistics::IStatisticsRecordSender> {
public:
    JsonLineRecordSender(std::string path, zel::ComPtr<zel::ISerializer> serializer);

    zel::result_t ZEL_CALL Reserved3() override { return zel::eNotImplemented; }
    // eInvalidArgument for a record without address or descriptor; a serializer failure or a
    // file that cannot be written is returned and nothing is appended.
    zel::result_t ZEL_CALL Send(const bl::statistics::RecordRef& record) override;

    void UseOutbox(zel::ComPtr<zel::IPersistentStorage> outbox);
    // Appends the records the outbox holds, in the order they were sent, and empties it (with a
    // Flush of the store); the first failure is returned and the rest waits for the next call.
    zel::result_t Deliver();

    // A failure is returned and nothing is written.
    void SetResult(zel::result_t result) { m_result = result; }
    std::uint32_t SentCount() const { return m_sent; }
    const std::string& Path() const { return m_path; }

private:
    const std::string m_path;
    const zel::ComPtr<zel::ISerializer> m_serializer;
    std::mutex m_lock;
    std::atomic<zel::result_t> m_result{zel::sOk};
    std::atomic<std::uint32_t> m_sent{0};
    zel::ComPtr<zel::IPersistentStorage> m_outbox;
};

class MetaInfoProvider final : public HostObject<zel::IMetaInfoProvider> {
public:
    explicit MetaInfoProvider(std::shared_ptr<DescriptorRegistry> descriptors);
    // eMetaInfoNotFound (and a null descriptor) for an identifier nobody registered.
    zel::result_t ZEL_CALL GetMetaInfo(zel::types::serid_t serid,
                                       const zel::SerObjDescriptor** descriptor) override;
    DescriptorRegistry& Descriptors() const { return *m_descriptors; }

private:
    std::shared_ptr<DescriptorRegistry> m_descriptors;
};

struct StatisticsServicesOptions {
    // The file the record sender appends to.
    std::string recordFile;
    bl::product_update::ProductUpdateEvent info = DefaultStatisticsInfo();
};

struct StatisticsServices {
    zel::ComPtr<StatisticsInfoProvider> infoProvider;
    zel::ComPtr<StatisticsSendChecker> sendChecker;
    zel::ComPtr<JsonLineRecordSender> recordSender;
    zel::ComPtr<MetaInfoProvider> metaInfoProvider;
};

// Creates the services and registers the information provider, the send checker and the
// meta-information provider, replacing earlier entries. The checker sends every record type
// through the record sender, which uses the locator's serializer (or a serializer of its own).
StatisticsServices RegisterStatisticsServices(ServiceLocator& locator,
                                              const StatisticsServicesOptions& options);

} // namespace vq::host
