// Object kinds: wrappers that add reference counting, the interface table and the module lock
// unit to a class that derives from its interfaces and lists them:
//
//     class Foo : public IFoo, public IBar {
//     public:
//         using Interfaces = zel::object::Ifaces<IFoo, IBar>; // IFoo is the primary interface
//         ...
//     };
//     zel::ComPtr<IFoo> foo = zel::CreateRefCountedObject<Foo>(args...);
//
// The wrapper implements AddRef, Release and QueryInterface; the class implements the rest.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "zel/rtl/comptr.h"
#include "zel/rtl/exception.h"
#include "zel/rtl/iobject.h"
#include "zel/rtl/module_lock.h"
#include "zel/rtl/objclient.h"
#include "zel/rtl/types.h"
#include "zel/services/tracer.h"

namespace zel {

namespace object {

template <class First, class... Rest>
struct Ifaces {
    using Primary = First;

    static constexpr bool Contains(iid_t iid) noexcept {
        return iid == IObject::IID || iid == First::IID || ((iid == Rest::IID) || ...);
    }

    // The interface pointer for `iid` (0 gives the primary interface), or null.
    template <class T>
    static void* Find(T* object, iid_t iid) noexcept {
        if (iid == IObject::IID) return static_cast<IObject*>(static_cast<First*>(object));
        if (iid == First::IID) return static_cast<First*>(object);
        void* found = nullptr;
        ((found == nullptr && iid == Rest::IID ? (found = static_cast<Rest*>(object)) : nullptr), ...);
        return found;
    }
};

template <class T>
using PrimaryOf = typename T::Interfaces::Primary;

} // namespace object

namespace detail {

class RefCounter {
public:
    explicit RefCounter(std::int32_t initial) noexcept : m_count(initial) {}
    std::int32_t Increment() noexcept { return m_count.fetch_add(1, std::memory_order_relaxed) + 1; }
    // acq_rel: the thread that reaches zero sees every write made before other releases.
    std::int32_t Decrement() noexcept { return m_count.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    // Increments unless the count is zero; never revives a dead object.
    bool IncrementIfNotZero() noexcept {
        std::int32_t current = m_count.load(std::memory_order_relaxed);
        while (current != 0) {
            if (m_count.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed))
                return true;
        }
        return false;
    }
    std::int32_t Get() const noexcept { return m_count.load(std::memory_order_acquire); }

private:
    std::atomic<std::int32_t> m_count;
};

// The table-driven QueryInterface: a found interface is stored (the caller adds the reference);
// an unknown id stores null.
template <class T>
result_t QueryTable(T* object, iid_t iid, void** out) noexcept {
    if (!out) return eInvalidArgument;
    *out = T::Interfaces::Find(object, iid);
    return *out ? sOk : eNoInterface;
}

template <class T>
inline constexpr bool kListsWeakReference = T::Interfaces::Contains(IWeakReference::IID);

// Reference-counted object on the process heap.
template <class T>
class ObjectImpl final : public T {
    static_assert(!kListsWeakReference<T>, "IWeakReference is answered only by weak-referenceable objects");

public:
    template <class... A>
    explicit ObjectImpl(A&&... args) : T(std::forward<A>(args)...) {
        module::LockModule();
    }

    std::int32_t ZEL_CALL AddRef() override { return m_refs.Increment(); }
    std::int32_t ZEL_CALL Release() override {
        const std::int32_t left = m_refs.Decrement();
        if (left == 0) {
            delete this;
            // Given back last: the binary may be unloaded once the count is zero.
            module::UnlockModule();
        }
        return left;
    }
    result_t ZEL_CALL QueryInterface(iid_t iid, void** out) override {
        const result_t result = QueryTable<T>(this, iid, out);
        if (result == sOk) m_refs.Increment();
        return result;
    }

    // The new object with count 1, or null when the process heap is exhausted; throws what
    // the constructor throws, leaving nothing behind.
    template <class... A>
    static ObjectImpl* TryCreate(A&&... args) {
        void* storage = memory::ProcessHeapAllocate(sizeof(ObjectImpl));
        if (!storage) return nullptr;
        try {
            return ::new (storage) ObjectImpl(std::forward<A>(args)...);
        } catch (...) {
            memory::ProcessHeapFree(storage);
            throw;
        }
    }

    static void* operator new(std::size_t size) { return memory::Allocate(nullptr, size); }
    static void operator delete(void* p) noexcept { memory::ProcessHeapFree(p); }

private:
    RefCounter m_refs{1};
};

template <class T>
class WeakRefObject;

// The class as seen through its strong references.
template <class T>
class StrongRefProxy final : public T {
public:
    template <class... A>
    explicit StrongRefProxy(WeakRefObject<T>* block, A&&... args)
        : T(std::forward<A>(args)...), m_block(block) {}

    std::int32_t ZEL_CALL AddRef() override { return m_block->m_strong.Increment(); }
    std::int32_t ZEL_CALL Release() override { return m_block->ReleaseStrong(); }
    result_t ZEL_CALL QueryInterface(iid_t iid, void** out) override {
        return m_block->QueryStrong(iid, out);
    }

private:
    WeakRefObject<T>* m_block;
};

// The IWeakReference of a weak-referenceable object: counts weak references and promotes.
template <class T>
class WeakRefProxy final : public IWeakReference {
public:
    explicit WeakRefProxy(WeakRefObject<T>* block) noexcept : m_block(block) {}

    std::int32_t ZEL_CALL AddRef() override { return m_block->m_weak.Increment(); }
    std::int32_t ZEL_CALL Release() override { return m_block->ReleaseWeak(); }
    result_t ZEL_CALL QueryInterface(iid_t iid, void** out) override { return m_block->Promote(iid, out); }

private:
    WeakRefObject<T>* m_block;
};

// Weak-referenceable object: the class (through its strong proxy), the weak proxy, the strong
// and weak counts. The strong references together own one weak reference, so the storage
// and the module lock unit outlive the class until the last weak reference goes.
template <class T>
class WeakRefObject {
    static_assert(!kListsWeakReference<T>, "IWeakReference is answered by the wrapper");

public:
    // The new object with strong count 1; throws what the constructor throws, leaving nothing.
    template <class... A>
    static StrongRefProxy<T>* Create(A&&... args) {
        StrongRefProxy<T>* object = TryCreate(std::forward<A>(args)...);
        if (!object) throw std::bad_alloc();
        return object;
    }

    // As Create, but null when the process heap is exhausted.
    template <class... A>
    static StrongRefProxy<T>* TryCreate(A&&... args) {
        void* storage = memory::ProcessHeapAllocate(sizeof(WeakRefObject));
        if (!storage) return nullptr;
        auto* block = ::new (storage) WeakRefObject();
        try {
            ::new (static_cast<void*>(block->m_object)) StrongRefProxy<T>(block, std::forward<A>(args)...);
        } catch (...) {
            block->~WeakRefObject();
            memory::ProcessHeapFree(storage);
            throw;
        }
        module::LockModule();
        return block->Object();
    }

    WeakRefObject(const WeakRefObject&) = delete;
    WeakRefObject& operator=(const WeakRefObject&) = delete;

private:
    friend class StrongRefProxy<T>;
    friend class WeakRefProxy<T>;

    WeakRefObject() noexcept = default;
    ~WeakRefObject() = default;

    StrongRefProxy<T>* Object() noexcept {
        return std::launder(reinterpret_cast<StrongRefProxy<T>*>(m_object));
    }

    std::int32_t ReleaseStrong() noexcept {
        const std::int32_t left = m_strong.Decrement();
        if (left == 0) {
            Object()->~StrongRefProxy<T>();
            ReleaseWeak();
        }
        return left;
    }

    std::int32_t ReleaseWeak() noexcept {
        const std::int32_t left = m_weak.Decrement();
        if (left == 0) {
            this->~WeakRefObject();
            memory::ProcessHeapFree(this);
            module::UnlockModule();
        }
        return left;
    }

    result_t QueryStrong(iid_t iid, void** out) noexcept {
        if (!out) return eInvalidArgument;
        if (iid == IWeakReference::IID) {
            m_weak.Increment();
            *out = static_cast<IWeakReference*>(&m_weakProxy);
            return sOk;
        }
        const result_t result = QueryTable<T>(Object(), iid, out);
        if (result == sOk) m_strong.Increment();
        return result;
    }

    result_t Promote(iid_t iid, void** out) noexcept {
        if (!out) return eInvalidArgument;
        *out = nullptr;
        if (!T::Interfaces::Contains(iid)) return eNoInterface;
        if (!m_strong.IncrementIfNotZero()) return eInvalidState;
        *out = T::Interfaces::Find(static_cast<T*>(Object()), iid);
        return sOk;
    }

    alignas(StrongRefProxy<T>) unsigned char m_object[sizeof(StrongRefProxy<T>)];
    WeakRefProxy<T> m_weakProxy{this};
    RefCounter m_strong{1};
    RefCounter m_weak{1};
};

template <class T>
class RequiredInterfaceHolder {
public:
    // Throws GetInterfaceException with the locator's code when the service is missing.
    explicit RequiredInterfaceHolder(IServiceLocator* locator) {
        GetInterfaceOrThrow(locator, m_interface.Ref());
    }
    T* Get() const noexcept { return m_interface.Get(); }

private:
    ComPtr<T> m_interface;
};

} // namespace detail

// Host services a locator-built class requires, obtained one after another in the listed order
// when the class is constructed; a missing one throws GetInterfaceException.
template <class... I>
class InterfaceProvider : private detail::RequiredInterfaceHolder<I>... {
public:
    explicit InterfaceProvider(IServiceLocator* locator) : detail::RequiredInterfaceHolder<I>(locator)... {}

    template <class J>
    J* Service() const noexcept {
        return detail::RequiredInterfaceHolder<J>::Get();
    }
};

template <class... I>
class ServiceProvider : public InterfaceProvider<I...> {
    static_assert((std::is_same_v<I, ITracer> || ...), "every locator-built class requires the tracer");
    static_assert((std::is_same_v<I, IAllocator> || ...), "every locator-built class requires the allocator");

public:
    using InterfaceProvider<I...>::InterfaceProvider;

    ITracer* GetTracer() const noexcept { return this->template Service<ITracer>(); }
    IAllocator* GetAllocator() const noexcept { return this->template Service<IAllocator>(); }
};

// Keeps the tracer given at creation.
class TracerProvider {
public:
    explicit TracerProvider(ITracer* tracer) noexcept : m_tracer(tracer) {}
    ITracer* GetTracer() const noexcept { return m_tracer.Get(); }

private:
    ComPtr<ITracer> m_tracer;
};

// Keeps the service locator for services taken later.
class ServiceLocatorProvider {
public:
    explicit ServiceLocatorProvider(IServiceLocator* locator) noexcept : m_locator(locator) {}
    IServiceLocator* GetServiceLocator() const noexcept { return m_locator.Get(); }

private:
    ComPtr<IServiceLocator> m_locator;
};

// Creation policies of zel::Object.
struct SimpleObjectFactory;  // process heap
struct LocatorObjectFactory; // host allocator from the service locator

template <class T, class Factory>
class Object;

// Simple object: the class and its count on the process heap (factories, memory IO, runnables).
template <class T>
class Object<T, SimpleObjectFactory> final : public T {
    static_assert(!detail::kListsWeakReference<T>);

public:
    std::int32_t ZEL_CALL AddRef() override { return m_refs.Increment(); }
    std::int32_t ZEL_CALL Release() override {
        const std::int32_t left = m_refs.Decrement();
        if (left == 0) {
            delete this;
            module::UnlockModule();
        }
        return left;
    }
    result_t ZEL_CALL QueryInterface(iid_t iid, void** out) override {
        const result_t result = detail::QueryTable<T>(this, iid, out);
        if (result == sOk) m_refs.Increment();
        return result;
    }

    static void* operator new(std::size_t size) { return memory::Allocate(nullptr, size); }
    static void operator delete(void* p) noexcept { memory::ProcessHeapFree(p); }

private:
    friend struct SimpleObjectFactory;

    template <class... A>
    explicit Object(std::int32_t initialCount, A&&... args)
        : T(std::forward<A>(args)...), m_refs(initialCount) {
        module::LockModule();
    }

    detail::RefCounter m_refs;
};

struct SimpleObjectFactory {
    // The new object with count 1.
    template <class T, class... A>
    static Object<T, SimpleObjectFactory>* Create(A&&... args) {
        return new Object<T, SimpleObjectFactory>(1, std::forward<A>(args)...);
    }
    // The new object with count 0: the first holder takes the first reference.
    template <class T, class... A>
    static Object<T, SimpleObjectFactory>* CreateUnreferenced(A&&... args) {
        return new Object<T, SimpleObjectFactory>(0, std::forward<A>(args)...);
    }
};

// Locator-built object: storage from the host allocator; the class is constructed with the
// locator first and takes its required services from it.
template <class T>
class Object<T, LocatorObjectFactory> final : public T {
    static_assert(!detail::kListsWeakReference<T>);

public:
    std::int32_t ZEL_CALL AddRef() override { return m_refs.Increment(); }
    std::int32_t ZEL_CALL Release() override {
        const std::int32_t left = m_refs.Decrement();
        if (left == 0) Destroy();
        return left;
    }
    result_t ZEL_CALL QueryInterface(iid_t iid, void** out) override {
        const result_t result = detail::QueryTable<T>(this, iid, out);
        if (result == sOk) m_refs.Increment();
        return result;
    }

private:
    friend struct LocatorObjectFactory;

    template <class... A>
    Object(IAllocator* allocator, IServiceLocator* locator, A&&... args)
        : T(locator, std::forward<A>(args)...), m_allocator(allocator) {}

    void Destroy() noexcept {
        // The extra reference keeps the allocator alive through the destructor, which
        // releases the class's own reference to it.
        ComPtr<IAllocator> allocator = m_allocator;
        this->~Object();
        allocator->Free(this);
        allocator.Reset();
        module::UnlockModule();
    }

    ComPtr<IAllocator> m_allocator;
    detail::RefCounter m_refs{1};
};

struct LocatorObjectFactory {
    // The new object with count 1, its storage from the locator's allocator. Throws
    // GetInterfaceException when the locator has no allocator, std::bad_alloc when the
    // allocator refuses, and what the constructor throws; nothing is left behind.
    template <class T, class... A>
    static Object<T, LocatorObjectFactory>* Create(IServiceLocator* locator, A&&... args) {
        const ComPtr<IAllocator> allocator = GetInterfaceOrThrow<IAllocator>(locator);
        return CreateWithAllocator<T>(allocator.Get(), locator, std::forward<A>(args)...);
    }

    template <class T, class... A>
    static Object<T, LocatorObjectFactory>* CreateWithAllocator(IAllocator* allocator,
                                                                IServiceLocator* locator, A&&... args) {
        using Wrapper = Object<T, LocatorObjectFactory>;
        void* storage = allocator->Allocate(static_cast<std::uint32_t>(sizeof(Wrapper)));
        if (!storage) throw std::bad_alloc();
        module::LockModule();
        try {
            return ::new (storage) Wrapper(allocator, locator, std::forward<A>(args)...);
        } catch (...) {
            module::UnlockModule();
            allocator->Free(storage);
            throw;
        }
    }
};

// Creation helpers. Each returns the new object's interface I (the primary one by default)
// holding the creation reference, and throws what storage or the constructor throws.

template <class T, class I = object::PrimaryOf<T>, class... A>
ComPtr<I> CreateRefCountedObject(A&&... args) {
    return ComPtr<I>::Attach(static_cast<I*>(new detail::ObjectImpl<T>(std::forward<A>(args)...)));
}

template <class T, class I = object::PrimaryOf<T>, class... A>
ComPtr<I> CreateWeakRefObject(A&&... args) {
    return ComPtr<I>::Attach(static_cast<I*>(detail::WeakRefObject<T>::Create(std::forward<A>(args)...)));
}

template <class T, class I = object::PrimaryOf<T>, class... A>
ComPtr<I> CreateSimpleObject(A&&... args) {
    return ComPtr<I>::Attach(static_cast<I*>(SimpleObjectFactory::Create<T>(std::forward<A>(args)...)));
}

template <class T, class I = object::PrimaryOf<T>, class... A>
ComPtr<I> CreateLocatorObject(IServiceLocator* locator, A&&... args) {
    return ComPtr<I>::Attach(
        static_cast<I*>(LocatorObjectFactory::Create<T>(locator, std::forward<A>(args)...)));
}

inline constexpr const char* kObjectConstructionPrefix = "Exception during object construction: ";

// A new locator-built T queried for `iid` into `out`: on success the caller holds the only
// reference. Never throws: a failed construction is traced through the locator's tracer with
// the construction prefix and returned as a code, `out` untouched; an id T does not answer
// gives eNoInterface with a null `out` and nothing left alive.
template <class T>
result_t CreateLocatorObjectInstance(IServiceLocator* locator, iid_t iid, void** out) noexcept {
    if (!out) return eInvalidArgument;
    ComPtr<IAllocator> allocator;
    const result_t found = GetInterface(locator, allocator.Ref());
    if (ZEL_FAILED(found)) return found;
    Object<T, LocatorObjectFactory>* object = nullptr;
    try {
        object = LocatorObjectFactory::CreateWithAllocator<T>(allocator.Get(), locator);
    } catch (...) {
        return ResultFromCurrentException(locator, kObjectConstructionPrefix);
    }
    // A class may finish its set-up once constructed: `result_t FinalConstruct() noexcept`. A
    // failure destroys the object and is the creation's result, `out` untouched.
    if constexpr (requires { object->FinalConstruct(); }) {
        const result_t constructed = object->FinalConstruct();
        if (ZEL_FAILED(constructed)) {
            object->Release();
            return constructed;
        }
    }
    const result_t result = object->QueryInterface(iid, out);
    if (ZEL_FAILED(result)) *out = nullptr;
    object->Release();
    return result;
}

// Class factory (a simple object) that builds locator-built objects of class T.
template <class T>
class GenericObjectFactory : public IObjectFactory {
public:
    using Interfaces = object::Ifaces<IObjectFactory>;

    result_t ZEL_CALL CreateInstance(IServiceLocator* locator, iid_t iid, void** out) override {
        return CreateLocatorObjectInstance<T>(locator, iid, out);
    }
};

// A new factory for T into `out` (interface IObjectFactory). Storage failure is traced
// through the locator's tracer and returned as a code, `out` untouched.
template <class T>
result_t CreateObjectFactory(IServiceLocator* locator, IObjectFactory** out) noexcept {
    if (!out) return eInvalidArgument;
    Object<GenericObjectFactory<T>, SimpleObjectFactory>* factory = nullptr;
    try {
        factory = SimpleObjectFactory::Create<GenericObjectFactory<T>>();
    } catch (...) {
        return ResultFromCurrentException(locator, kObjectConstructionPrefix);
    }
    const result_t result = factory->QueryInterface(IObjectFactory::IID, reinterpret_cast<void**>(out));
    factory->Release();
    return result;
}

} // namespace zel
