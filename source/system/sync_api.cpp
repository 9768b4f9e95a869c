// The backend-neutral half of sync.h: Event and the wait functions go through the system table.
#include <algorithm>

#include "backend.h"
#include "zel/system/error.h"
#include "zel/system/seam.h"
#include "zel/system/sync.h"

namespace zel::system {

// Turns events into raw handles for a backend's wait; the output array needs room for count
// entries. A null or empty event fails the call, and entries before it may already be written.
bool detail::CollectWaitHandles(std::uint32_t count, Event* const* events, bool waitAll,
                                EventHandle* handles) {
    if (count == 0 || count > kMaxWaitObjects || events == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        handles[i] = events[i] != nullptr ? events[i]->Handle() : nullptr;
        // Waiting for all refuses a handle listed twice: for A, B, A the search at index 2 finds A
        // at index 0. Waiting for any allows it.
        if (handles[i] == nullptr ||
            (waitAll && std::find(handles, handles + i, handles[i]) != handles + i)) {
            SetLastError(kErrorInvalidParameter);
            return false;
        }
    }
    return true;
}

Event& Event::operator=(Event&& other) noexcept {
    // Without this check, self-assignment would close the handle it is meant to keep.
    if (this != &other) {
        Close();
        m_handle = other.m_handle;
        other.m_handle = nullptr;
    }
    return *this;
}

// Closes the old handle first, so a failed creation leaves the event empty.
bool Event::Create(bool manualReset, bool initialState, const char16_t* name) {
    Close();
    m_handle = Api().createEvent(manualReset, initialState, name);
    return m_handle != nullptr;
}

bool Event::Set() { return Api().setEvent(m_handle); }
bool Event::Reset() { return Api().resetEvent(m_handle); }

std::uint32_t Event::Wait(std::uint32_t ms, bool alertable) {
    Event* self = this;
    return Api().waitForMultipleObjects(1, &self, false, ms, alertable);
}

void Event::Close() noexcept {
    // The member is cleared before the release, so the event never holds a released handle.
    EventHandle handle = m_handle;
    m_handle = nullptr;
    detail::ReleaseEvent(handle);
}

// Takes ownership. The handle must not be the one already held, since Close releases that first.
void Event::Attach(EventHandle handle) noexcept {
    Close();
    m_handle = handle;
}

std::uint32_t WaitForMultipleObjects(std::uint32_t count, Event* const* events, bool waitAll,
                                     std::uint32_t ms) {
    return Api().waitForMultipleObjects(count, events, waitAll, ms, false);
}

std::uint32_t WaitForMultipleObjectsEx(std::uint32_t count, Event* const* events, bool waitAll,
                                       std::uint32_t ms, bool alertable) {
    return Api().waitForMultipleObjects(count, events, waitAll, ms, alertable);
}

std::uint32_t SleepEx(std::uint32_t ms, bool alertable) { return Api().sleepEx(ms, alertable); }

} // namespace zel::system
