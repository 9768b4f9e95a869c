// Fan-out of one notification interface to its subscribers. The owning class derives from
// EventDispatcher (one base per subscription interface, listed among its interfaces) and calls
// Notify; its object wrapper supplies AddRef, Release and QueryInterface. A class with several
// dispatchers brings their Notify into scope with using-declarations.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "zel/rtl/exception.h"
#include "zel/rtl/iobject.h"
#include "zel/system/sync.h"

namespace zel {

template <class ISubscription, class INotification>
class EventDispatcher : public ISubscription {
public:
    EventDispatcher() = default;
    EventDispatcher(const EventDispatcher&) = delete;
    EventDispatcher& operator=(const EventDispatcher&) = delete;

    result_t ZEL_CALL Subscribe(INotification* subscriber) override {
        if (!subscriber) return eInvalidArgument;
        try {
            subscriber->AddRef();
            SubscriberList* replaced = nullptr;
            try {
                std::lock_guard guard(m_lock);
                if (!m_list) m_list = new SubscriberList();
                if (m_list->IsExclusive()) {
                    m_list->items.push_back(subscriber);
                } else {
                    // Someone is iterating the current list: publish a copy.
                    std::unique_ptr<SubscriberList> fresh(m_list->Copy(nullptr, 1));
                    fresh->items.push_back(subscriber);
                    replaced = std::exchange(m_list, fresh.release());
                }
            } catch (...) {
                subscriber->Release();
                throw;
            }
            // Outside the lock: dropping the old list may release subscribers.
            if (replaced) replaced->Release();
            return sOk;
        } catch (...) {
            return ResultFromCurrentException();
        }
    }

    result_t ZEL_CALL Unsubscribe(INotification* subscriber) override {
        INotification* removed = nullptr;
        SubscriberList* replaced = nullptr;
        try {
            std::lock_guard guard(m_lock);
            if (!m_list) return eNotFound;
            auto& items = m_list->items;
            const auto found = std::find(items.begin(), items.end(), subscriber);
            if (found == items.end()) return eNotFound;
            if (m_list->IsExclusive()) {
                removed = *found;
                items.erase(found);
            } else {
                SubscriberList* fresh = m_list->Copy(*found, 0);
                replaced = std::exchange(m_list, fresh);
            }
        } catch (...) {
            return ResultFromCurrentException();
        }
        if (removed) removed->Release();
        if (replaced) replaced->Release();
        return sOk;
    }

protected:
    ~EventDispatcher() {
        if (m_list) m_list->Release();
    }

    // Calls `operation` with `args` on every subscriber of the list current at the start, in
    // order, outside the lock; results are ignored. Changes made meanwhile apply next time.
    template <class... P, class... A>
    void Notify(result_t (ZEL_CALL INotification::*operation)(P...), A&&... args) {
        SubscriberList* list = nullptr;
        {
            std::lock_guard guard(m_lock);
            list = m_list;
            if (list) list->AddRef();
        }
        if (!list) return;
        const ListReference hold(list);
        for (INotification* subscriber : list->items) (subscriber->*operation)(args...);
    }

private:
    // Shared block: its own count and one reference per entry.
    struct SubscriberList {
        std::atomic<std::int32_t> count{1};
        std::vector<INotification*> items;

        bool IsExclusive() const noexcept { return count.load(std::memory_order_acquire) == 1; }
        void AddRef() noexcept { count.fetch_add(1, std::memory_order_relaxed); }
        void Release() noexcept {
            if (count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
            for (INotification* item : items) item->Release();
            delete this;
        }

        // A new list of these entries (the first `skip` left out) with room for `extra` more.
        SubscriberList* Copy(INotification* skip, std::size_t extra) const {
            auto fresh = std::make_unique<SubscriberList>();
            fresh->items.reserve(items.size() + extra);
            bool skipped = false;
            for (INotification* item : items) {
                if (!skipped && item == skip) {
                    skipped = true;
                    continue;
                }
                fresh->items.push_back(item);
            }
            for (INotification* item : fresh->items) item->AddRef();
            return fresh.release();
        }
    };

    struct ListReference {
        SubscriberList* list;
        explicit ListReference(SubscriberList* l) noexcept : list(l) {}
        ~ListReference() { list->Release(); }
    };

    system::CriticalSection m_lock;
    SubscriberList* m_list = nullptr;
};

} // namespace zel
