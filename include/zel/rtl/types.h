// Framework value types that cross interfaces: a zero-terminated string with a 16-byte inline
// buffer and a vector, both taking storage from an optional host allocator or the process heap.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zel/services/tracer.h"

namespace zel::memory {

// The process heap: storage handed to the other side of an interface without an allocator.
void* ProcessHeapAllocate(std::size_t size) noexcept;
void ProcessHeapFree(void* pointer) noexcept;

// Storage from `allocator`, or the process heap when it is null; throws std::bad_alloc.
inline void* Allocate(IAllocator* allocator, std::size_t size) {
    void* p = nullptr;
    if (allocator) {
        // IAllocator takes a 32-bit size, so a larger request must not reach the cast: 0x100000010
        // bytes would shrink to 16. It leaves p null instead and ends in bad_alloc below.
        if (size <= UINT32_MAX) p = allocator->Allocate(static_cast<std::uint32_t>(size));
    } else {
        p = ProcessHeapAllocate(size);
    }
    if (!p) throw std::bad_alloc();
    return p;
}

// The allocator must be the one the storage was obtained with, null included. A null pointer is
// accepted, which lets a vector that never allocated pass its m_first here.
inline void Free(IAllocator* allocator, void* pointer) noexcept {
    if (!pointer) return;
    if (allocator)
        allocator->Free(pointer);
    else
        ProcessHeapFree(pointer);
}

} // namespace zel::memory

namespace zel::types {

namespace detail {

// Keeps one reference to the allocator (null = process heap).
inline IAllocator* AcquireAllocator(IAllocator* a) noexcept {
    if (a) a->AddRef();
    return a;
}
// Drops the reference taken by AcquireAllocator. Storage has to be freed before this call, since
// it goes back through the same allocator.
inline void ReleaseAllocator(IAllocator* a) noexcept {
    if (a) a->Release();
}

} // namespace detail

// Text lives either in m_buffer or in one block from m_allocator, and m_data shows which. At all
// times m_size <= m_capacity and m_data[m_size] is the terminator, which neither count includes.
template <class CharT>
class basic_string_t {
public:
    using value_type = CharT;
    using size_type = std::uint32_t;
    using view_type = std::basic_string_view<CharT>;
    using iterator = CharT*;
    using const_iterator = const CharT*;

    // One slot is kept for the terminator: 15 characters for char, 7 for char16_t and 3 for
    // char32_t.
    static constexpr size_type kInlineCapacity = 16 / sizeof(CharT) - 1;
    // Longest string: 2^32 - 2, 2^31 - 2 or 2^30 - 2 characters.
    static constexpr size_type kMaxSize = sizeof(CharT) == 1   ? 0xfffffffeu
                                          : sizeof(CharT) == 2 ? 0x7ffffffeu
                                                               : 0x3ffffffeu;

    static_assert(sizeof(CharT) == 1 || sizeof(CharT) == 2 || sizeof(CharT) == 4);

    basic_string_t() noexcept { m_buffer[0] = CharT(); }
    explicit basic_string_t(IAllocator* allocator) noexcept
        : m_allocator(detail::AcquireAllocator(allocator)) {
        m_buffer[0] = CharT();
    }
    // A null text gives an empty string. Delegating to the allocator constructor means the
    // destructor still runs if append throws, so the allocator reference is not lost.
    basic_string_t(const CharT* text, IAllocator* allocator = nullptr) : basic_string_t(allocator) {
        if (text) append(view_type(text));
    }
    // The count decides the length, so embedded zeros are kept and text needs no terminator.
    basic_string_t(const CharT* text, size_type count, IAllocator* allocator = nullptr)
        : basic_string_t(allocator) {
        append(text, count);
    }
    basic_string_t(view_type text, IAllocator* allocator = nullptr) : basic_string_t(allocator) {
        append(text);
    }

    basic_string_t(const basic_string_t& other) : basic_string_t(other.m_allocator) { append(other.view()); }
    // The allocator reference moves along with the storage, without AddRef or Release. The source
    // ends up empty and takes any later storage from the process heap.
    basic_string_t(basic_string_t&& other) noexcept : m_allocator(std::exchange(other.m_allocator, nullptr)) {
        TakeStorage(other);
    }

    ~basic_string_t() {
        ReleaseStorage();
        detail::ReleaseAllocator(m_allocator);
    }

    // Copies keep this string's allocator: its storage came from there.
    basic_string_t& operator=(const basic_string_t& other) {
        if (this != &other) assign(other.view());
        return *this;
    }
    basic_string_t& operator=(basic_string_t&& other) {
        if (this == &other) return *this;
        // Storage can only change hands between strings with the same allocator. Otherwise the
        // characters are copied and the source keeps its text.
        if (m_allocator != other.m_allocator) return assign(other.view());
        // TakeStorage overwrites m_data, so the old block has to be released first.
        ReleaseStorage();
        TakeStorage(other);
        return *this;
    }
    basic_string_t& operator=(view_type text) { return assign(text); }
    basic_string_t& operator=(const CharT* text) { return assign(text ? view_type(text) : view_type()); }

    const CharT* c_str() const noexcept { return m_data; }
    const CharT* data() const noexcept { return m_data; }
    CharT* data() noexcept { return m_data; }
    size_type size() const noexcept { return m_size; }
    size_type length() const noexcept { return m_size; }
    size_type capacity() const noexcept { return m_capacity; }
    bool empty() const noexcept { return m_size == 0; }
    IAllocator* allocator() const noexcept { return m_allocator; }
    bool is_inline() const noexcept { return m_data == m_buffer; }

    view_type view() const noexcept { return view_type(m_data, m_size); }
    // The view points into this string's storage, so growth, assignment or destruction can leave
    // it dangling.
    operator view_type() const noexcept { return view(); }

    CharT& operator[](size_type i) noexcept { return m_data[i]; }
    const CharT& operator[](size_type i) const noexcept { return m_data[i]; }
    iterator begin() noexcept { return m_data; }
    iterator end() noexcept { return m_data + m_size; }
    const_iterator begin() const noexcept { return m_data; }
    const_iterator end() const noexcept { return m_data + m_size; }

    // Makes room for `count` more characters.
    void reserve_extra(size_type count) {
        // Subtracting cannot wrap because m_size never exceeds m_capacity, whereas m_size + count
        // could overflow 32 bits.
        if (count <= m_capacity - m_size) return;
        Grow(count, nullptr, 0);
    }

    basic_string_t& append(const CharT* text, size_type count) {
        if (count == 0) return *this;
        if (count <= m_capacity - m_size) {
            // memmove: the text may be part of this string.
            std::memmove(m_data + m_size, text, count * sizeof(CharT));
            m_size += count;
            m_data[m_size] = CharT();
        } else {
            // Text that overlaps this string is fine here too, because Grow copies it before
            // releasing the old block.
            Grow(count, text, count);
        }
        return *this;
    }
    basic_string_t& append(view_type text) {
        // The length is checked before the cast to 32 bits, which would otherwise silently cut off
        // the high bits.
        if (text.size() > kMaxSize) ThrowLengthError();
        return append(text.data(), static_cast<size_type>(text.size()));
    }
    basic_string_t& append(size_type count, CharT ch) {
        reserve_extra(count);
        std::fill_n(m_data + m_size, count, ch);
        m_size += count;
        m_data[m_size] = CharT();
        return *this;
    }
    basic_string_t& operator+=(view_type text) { return append(text); }
    basic_string_t& operator+=(CharT ch) {
        push_back(ch);
        return *this;
    }
    // The character is taken by value, so pushing one of the string's own characters stays valid
    // even when append has to grow.
    void push_back(CharT ch) { append(&ch, 1); }
    void pop_back() noexcept {
        // On an empty string this does nothing; otherwise the removed character's slot becomes the
        // new terminator.
        if (m_size) m_data[--m_size] = CharT();
    }

    basic_string_t& assign(view_type text) {
        if (text.size() > kMaxSize) ThrowLengthError();
        const auto count = static_cast<size_type>(text.size());
        if (count <= m_capacity) {
            // The new text may be a part of this string, as in assigning its own tail, so the
            // ranges can overlap. Such a part is never longer than the capacity and therefore
            // always takes this branch.
            std::memmove(m_data, text.data(), count * sizeof(CharT));
            m_size = count;
            m_data[m_size] = CharT();
            return *this;
        }
        // The new text is built in a separate string first, so a failed allocation leaves this one
        // unchanged. The old characters are not carried over, as they would be with Grow. After
        // TakeStorage the copy is empty and its destructor only releases its allocator reference.
        basic_string_t copy(m_allocator);
        copy.append(text);
        ReleaseStorage();
        TakeStorage(copy);
        return *this;
    }
    basic_string_t& assign(const CharT* text, size_type count) { return assign(view_type(text, count)); }

    // Keeps the current block and capacity for reuse; only destruction, growth or a move gives a
    // block up.
    void clear() noexcept {
        m_size = 0;
        m_data[0] = CharT();
    }
    void resize(size_type count, CharT ch = CharT()) {
        if (count > m_size) {
            append(count - m_size, ch);
        } else {
            m_size = count;
            m_data[m_size] = CharT();
        }
    }

    friend bool operator==(const basic_string_t& a, const basic_string_t& b) noexcept {
        return a.view() == b.view();
    }
    friend bool operator==(const basic_string_t& a, view_type b) noexcept { return a.view() == b; }
    // The pointer must not be null: building the view measures the text up to its terminator.
    friend bool operator==(const basic_string_t& a, const CharT* b) noexcept {
        return a.view() == view_type(b);
    }
    friend std::strong_ordering operator<=>(const basic_string_t& a, const basic_string_t& b) noexcept {
        return a.view().compare(b.view()) <=> 0;
    }
    friend std::strong_ordering operator<=>(const basic_string_t& a, view_type b) noexcept {
        return a.view().compare(b) <=> 0;
    }
    friend std::strong_ordering operator<=>(const basic_string_t& a, const CharT* b) noexcept {
        return a.view().compare(view_type(b)) <=> 0;
    }

private:
    [[noreturn]] static void ThrowLengthError() {
        throw std::length_error("zel::basic_string_t::reserve_extra()");
    }

    // New storage of max(2 * capacity, size + count) characters plus the terminator; `text`
    // (which may point into the old storage) is appended before the old storage goes.
    void Grow(size_type count, const CharT* text, size_type textCount) {
        // The sum is formed in 64 bits so it cannot wrap before the limit check. With size 10 and
        // capacity 15, adding 10 characters needs 20 and doubling gives 30, so 30 is used; adding
        // 40 needs 50, which wins over 30.
        const std::uint64_t needed = std::uint64_t{m_size} + count;
        if (needed > kMaxSize) ThrowLengthError();
        // Doubling is capped at the limit so capacity + 1 characters always fit 32 bits.
        const std::uint64_t grown = std::min<std::uint64_t>(std::uint64_t{m_capacity} * 2, kMaxSize);
        const auto capacity = static_cast<size_type>(std::max(grown, needed));
        // This is the one step that can throw after the limit check, and nothing in the string has
        // changed yet. The limits also keep the byte count within 32 bits: for char16_t the
        // largest request is 0x7fffffff * 2 = 0xfffffffe.
        auto* storage =
            static_cast<CharT*>(memory::Allocate(m_allocator, (std::size_t{capacity} + 1) * sizeof(CharT)));
        std::memcpy(storage, m_data, m_size * sizeof(CharT));
        if (textCount) std::memcpy(storage + m_size, text, textCount * sizeof(CharT));
        // Computed before ReleaseStorage, which resets m_size to 0. A call from reserve_extra
        // passes textCount 0, so only the capacity changes.
        const size_type size = m_size + textCount;
        storage[size] = CharT();
        ReleaseStorage();
        m_data = storage;
        m_size = size;
        m_capacity = capacity;
    }

    void ReleaseStorage() noexcept {
        // Any pointer other than m_buffer is an owned block. The members are then reset to the
        // empty inline state, so calling this twice is harmless.
        if (m_data != m_buffer) memory::Free(m_allocator, m_data);
        m_data = m_buffer;
        m_size = 0;
        m_capacity = kInlineCapacity;
        m_buffer[0] = CharT();
    }

    // Takes the characters of `other` (same allocator) and leaves it empty. An inline string
    // is copied: its data pointer points into its own buffer, not ours.
    void TakeStorage(basic_string_t& other) noexcept {
        if (other.m_data == other.m_buffer) {
            std::memcpy(m_buffer, other.m_buffer, sizeof(m_buffer));
            m_data = m_buffer;
        } else {
            m_data = other.m_data;
        }
        m_size = other.m_size;
        m_capacity = other.m_capacity;
        // Pointing the source back at its own buffer ends its ownership; otherwise both strings
        // would free the same block.
        other.m_data = other.m_buffer;
        other.m_size = 0;
        other.m_capacity = kInlineCapacity;
        other.m_buffer[0] = CharT();
    }

    // For inline text this points into the object itself, so a string must be moved through its
    // constructors and never by copying its raw bytes.
    CharT* m_data = m_buffer;
    size_type m_size = 0;
    size_type m_capacity = kInlineCapacity;
    IAllocator* m_allocator = nullptr;
    CharT m_buffer[kInlineCapacity + 1];
};

using string_t = basic_string_t<char>;
using wstring_t = basic_string_t<char16_t>;
using u32string_t = basic_string_t<char32_t>;

// Elements occupy m_first to m_last, and m_last to m_end is raw storage without live objects. Each
// constructor call on a slot is therefore paired with a move of m_last, and growth invalidates
// pointers, references and iterators.
template <class T>
class vector_t {
public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = T*;
    using const_iterator = const T*;
    using reference = T&;
    using const_reference = const T&;

    vector_t() noexcept = default;
    explicit vector_t(IAllocator* allocator) noexcept : m_allocator(detail::AcquireAllocator(allocator)) {}
    vector_t(std::initializer_list<T> items, IAllocator* allocator = nullptr) : vector_t(allocator) {
        reserve(items.size());
        for (const T& item : items) {
            ::new (static_cast<void*>(m_last)) T(item);
            // Advancing only after the element is built keeps m_last exact. If a copy throws, the
            // destructor runs, because the delegated constructor has finished, and destroys just
            // the finished elements.
            ++m_last;
        }
    }
    vector_t(const vector_t& other) : vector_t(other.m_allocator) {
        reserve(other.size());
        for (const T& item : other) {
            ::new (static_cast<void*>(m_last)) T(item);
            ++m_last;
        }
    }
    vector_t(vector_t&& other) noexcept
        : m_first(std::exchange(other.m_first, nullptr)),
          m_last(std::exchange(other.m_last, nullptr)),
          m_end(std::exchange(other.m_end, nullptr)),
          m_allocator(std::exchange(other.m_allocator, nullptr)) {}
    ~vector_t() {
        Deallocate();
        detail::ReleaseAllocator(m_allocator);
    }

    vector_t& operator=(const vector_t& other) {
        if (this == &other) return *this;
        // The copy uses this vector's allocator, which SwapStorage requires. If copying an element
        // throws, this vector is untouched; on success the old elements leave with the copy's
        // destructor.
        vector_t copy(m_allocator);
        copy.reserve(other.size());
        for (const T& item : other) copy.push_back(item);
        SwapStorage(copy);
        return *this;
    }
    vector_t& operator=(vector_t&& other) {
        if (this == &other) return *this;
        // A block from another allocator cannot be adopted, so elements are moved one by one into
        // storage from this one. The source is then cleared but keeps its block.
        if (m_allocator != other.m_allocator) {
            vector_t copy(m_allocator);
            copy.reserve(other.size());
            for (T& item : other) copy.push_back(std::move(item));
            other.clear();
            SwapStorage(copy);
            return *this;
        }
        Deallocate();
        m_first = std::exchange(other.m_first, nullptr);
        m_last = std::exchange(other.m_last, nullptr);
        m_end = std::exchange(other.m_end, nullptr);
        return *this;
    }

    size_type size() const noexcept { return static_cast<size_type>(m_last - m_first); }
    size_type capacity() const noexcept { return static_cast<size_type>(m_end - m_first); }
    bool empty() const noexcept { return m_first == m_last; }
    IAllocator* allocator() const noexcept { return m_allocator; }

    T* data() noexcept { return m_first; }
    const T* data() const noexcept { return m_first; }
    iterator begin() noexcept { return m_first; }
    iterator end() noexcept { return m_last; }
    const_iterator begin() const noexcept { return m_first; }
    const_iterator end() const noexcept { return m_last; }
    T& operator[](size_type i) noexcept { return m_first[i]; }
    const T& operator[](size_type i) const noexcept { return m_first[i]; }
    T& front() noexcept { return *m_first; }
    const T& front() const noexcept { return *m_first; }
    T& back() noexcept { return m_last[-1]; }
    const T& back() const noexcept { return m_last[-1]; }

    // Allocates exactly the requested count, without doubling, and never shrinks.
    void reserve(size_type count) {
        if (count > capacity()) Reallocate(count, [](T*) {});
    }

    template <class... A>
    T& emplace_back(A&&... args) {
        if (m_last != m_end) {
            ::new (static_cast<void*>(m_last)) T(std::forward<A>(args)...);
            return *m_last++;
        }
        // The new element is built first: `args` may refer to an element of this vector.
        const size_type at = size();
        // Reallocate sets m_last just past the old elements, where the new one already stands, so
        // the increment below is what brings it into the vector. Repeated appends from empty give
        // capacities 1, 2, 4, 8.
        Reallocate(GrownCapacity(at + 1),
                   [&](T* storage) { ::new (static_cast<void*>(storage + at)) T(std::forward<A>(args)...); });
        return *m_last++;
    }
    void push_back(const T& value) { emplace_back(value); }
    void push_back(T&& value) { emplace_back(std::move(value)); }
    // The vector must not be empty; unlike the string's version there is no check.
    void pop_back() noexcept { (--m_last)->~T(); }

    void resize(size_type count) {
        ResizeWith(count, [](T* p) { ::new (static_cast<void*>(p)) T(); });
    }
    void resize(size_type count, const T& value) {
        // When value is an element of this vector, the reserve in ResizeWith could free it before
        // it is copied, so a separate copy is taken first.
        if (count > size() && &value >= m_first && &value < m_last) {
            const T copy(value);
            ResizeWith(count, [&](T* p) { ::new (static_cast<void*>(p)) T(copy); });
        } else {
            ResizeWith(count, [&](T* p) { ::new (static_cast<void*>(p)) T(value); });
        }
    }

    iterator erase(const_iterator position) { return erase(position, position + 1); }
    iterator erase(const_iterator first, const_iterator last) {
        T* target = m_first + (first - m_first);
        // Without this return an empty range would move the whole tail onto itself.
        if (first == last) return target;
        T* source = m_first + (last - m_first);
        // The tail is moved down over the gap and the leftover slots are destroyed. Erasing
        // positions 1 and 2 of five elements moves 3 and 4 into 1 and 2, destroys slots 3 and 4
        // and returns position 1.
        T* out = std::move(source, m_last, target);
        for (T* p = out; p != m_last; ++p) p->~T();
        m_last = out;
        return target;
    }

    void clear() noexcept {
        for (T* p = m_first; p != m_last; ++p) p->~T();
        m_last = m_first;
    }

    friend bool operator==(const vector_t& a, const vector_t& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    size_type GrownCapacity(size_type needed) const noexcept { return std::max(capacity() * 2, needed); }

    // Moves the elements to new storage of `count` elements; `construct` builds extra elements
    // in the new storage first and must leave it unchanged when it throws.
    template <class Construct>
    void Reallocate(size_type count, Construct&& construct) {
        // Guards the multiplication below: with 8-byte elements a count of 2^61 would wrap to a
        // request of 0 bytes.
        if (count > SIZE_MAX / sizeof(T)) throw std::length_error("zel::vector_t");
        T* storage = static_cast<T*>(memory::Allocate(m_allocator, count * sizeof(T)));
        const size_type n = size();
        try {
            construct(storage);
        } catch (...) {
            memory::Free(m_allocator, storage);
            throw;
        }
        // Moving is used when it cannot throw, or when the type cannot be copied at all. Other
        // types are copied, so the existing elements stay intact in the old block if a copy
        // throws.
        if constexpr (std::is_nothrow_move_constructible_v<T> || !std::is_copy_constructible_v<T>) {
            for (size_type i = 0; i < n; ++i)
                ::new (static_cast<void*>(storage + i)) T(std::move(m_first[i]));
        } else {
            size_type i = 0;
            try {
                for (; i < n; ++i) ::new (static_cast<void*>(storage + i)) T(m_first[i]);
            } catch (...) {
                for (size_type j = 0; j < i; ++j) storage[j].~T();
                memory::Free(m_allocator, storage);
                throw;
            }
        }
        // Moved-from elements are still live objects and need their destructors before the block
        // is freed.
        for (T* p = m_first; p != m_last; ++p) p->~T();
        memory::Free(m_allocator, m_first);
        m_first = storage;
        m_last = storage + n;
        m_end = storage + count;
    }

    template <class Construct>
    void ResizeWith(size_type count, Construct&& construct) {
        if (count <= size()) {
            // The erased range reaches the end, so no element is moved; the surplus is destroyed
            // and the capacity stays.
            erase(m_first + count, m_last);
            return;
        }
        reserve(count);
        // size() follows m_last, so each finished element counts at once, and if construct throws
        // the elements built so far remain in the vector.
        while (size() < count) {
            construct(m_last);
            ++m_last;
        }
    }

    // Keeps m_allocator, so the vector can be filled again afterwards.
    void Deallocate() noexcept {
        clear();
        memory::Free(m_allocator, m_first);
        m_first = m_last = m_end = nullptr;
    }

    // Allocators are not exchanged, so both vectors must use the same one; otherwise each block
    // would be freed through the wrong allocator.
    void SwapStorage(vector_t& other) noexcept {
        std::swap(m_first, other.m_first);
        std::swap(m_last, other.m_last);
        std::swap(m_end, other.m_end);
    }

    T* m_first = nullptr;
    T* m_last = nullptr;
    T* m_end = nullptr;
    IAllocator* m_allocator = nullptr;
};

} // namespace zel::types
