// Work handed to host threads: a function object as a zel::IRunnable.
#pragma once

#include <type_traits>
#include <utility>

#include "zel/rtl/comptr.h"
#include "zel/rtl/exception.h"
#include "zel/rtl/object.h"

namespace zel {

// Run calls the function; a function returning void reports sOk. Exceptions become codes.
template <class F>
class RunnableAdapter : public IRunnable {
public:
    using Interfaces = object::Ifaces<IRunnable>;

    explicit RunnableAdapter(F function) : m_function(std::move(function)) {}

    result_t ZEL_CALL Run() override {
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                m_function();
                return sOk;
            } else {
                return static_cast<result_t>(m_function());
            }
        } catch (...) {
            return ResultFromCurrentException();
        }
    }

private:
    F m_function;
};

// Owns the first reference to a new runnable and passes as IRunnable* to calls that take
// their own reference, as in pool->AddTask(zel::MakeRunnable(action), nullptr).
class RunnablePtr : public ComPtr<IRunnable> {
public:
    using ComPtr<IRunnable>::ComPtr;
    operator IRunnable*() const noexcept { return Get(); }
};

template <class F>
RunnablePtr MakeRunnable(F&& function) {
    using Adapter = RunnableAdapter<std::decay_t<F>>;
    // The adapter's count starts at 0; the returned holder takes the first reference.
    return RunnablePtr(
        static_cast<IRunnable*>(SimpleObjectFactory::CreateUnreferenced<Adapter>(std::forward<F>(function))));
}

} // namespace zel
