/*
 * Stores a value of any type behind detail::Holder, next to function pointers picked while the
 * concrete type was still known. Typed access compares the stored TypeId with the requested one
 * before it casts, whereas printing, copying and the view as DynError go through those pointers.
 * Both wrappers own their value alone and can only be moved. A moved-from wrapper has a null
 * value_, so apart from has_clone() it must only be assigned to or destroyed.
 */
#pragma once
// Owned values and errors of any type, taken back out only by naming their type.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "qelvo_vennic_types/debug.hpp"

namespace qelvo_vennic_types {

/// Identity of a concrete type, unique within the program: the address of a per-type tag.
struct TypeId {
    const void* tag = nullptr;
    friend bool operator==(TypeId, TypeId) = default;
};
struct TypeIdHash {
    std::size_t operator()(TypeId id) const noexcept {
        return reinterpret_cast<std::size_t>(id.tag);
    }
};

// Each instantiation has its own static tag, whose address is the identity and whose content does
// not matter. The match is exact: a stored derived type is not found under its base class.
template <class T>
TypeId type_id_of() {
    static const char tag = 0;
    return TypeId{&tag};
}

namespace detail {
// The virtual destructor lets unique_ptr<Holder> destroy the real HolderOf<T>. get() returns an
// untyped address, so type_id() has to be compared before it is cast.
struct Holder {
    virtual ~Holder() = default;
    virtual TypeId type_id() const = 0;
    virtual void* get() = 0;
};
template <class T>
struct HolderOf final : Holder {
    template <class U>
    explicit HolderOf(U&& v) : value(std::forward<U>(v)) {}
    TypeId type_id() const override { return type_id_of<T>(); }
    void* get() override { return &value; }
    T value;
};
}  // namespace detail

class TypeErasedBox {
  public:
    using DebugFn = std::string (*)(const detail::Holder&);
    using CloneFn = TypeErasedBox (*)(const detail::Holder&);

    /// A box without copy function.
    template <class T>
    static TypeErasedBox make(T value) {
        // debug_fn<T> is instantiated here, so T needs a debug() overload. No copy constructor is
        // needed, because clone_fn<T> is named only in make_with_clone; a move-only T therefore
        // fits in this kind of box.
        return TypeErasedBox(std::make_unique<detail::HolderOf<T>>(std::move(value)), &debug_fn<T>,
                             nullptr);
    }
    /// A box whose value can be copied with `try_clone`.
    template <class T>
    static TypeErasedBox make_with_clone(T value) {
        return TypeErasedBox(std::make_unique<detail::HolderOf<T>>(std::move(value)), &debug_fn<T>,
                             &clone_fn<T>);
    }

    TypeErasedBox(TypeErasedBox&&) noexcept = default;
    TypeErasedBox& operator=(TypeErasedBox&&) noexcept = default;

    TypeId type_id() const { return value_->type_id(); }
    bool has_clone() const { return clone_ != nullptr; }

    template <class T>
    const T* downcast_ref() const {
        return value_->type_id() == type_id_of<T>() ? static_cast<const T*>(value_->get())
                                                    : nullptr;
    }
    template <class T>
    T* downcast_mut() {
        return value_->type_id() == type_id_of<T>() ? static_cast<T*>(value_->get()) : nullptr;
    }
    /// The value as T, or the unchanged box back when it holds another type.
    template <class T>
    std::expected<T, TypeErasedBox> downcast() && {
        // On a mismatch the whole box moves into the error, so the caller still owns the value and
        // can try another type.
        if (value_->type_id() != type_id_of<T>()) return std::unexpected(std::move(*this));
        // Only the value moves out. The box keeps its holder with a moved-from T, and type_id()
        // still answers T.
        return std::move(*static_cast<T*>(value_->get()));
    }
    // The copy is built by make_with_clone, so it can be cloned in turn. A box from make yields
    // nothing.
    std::optional<TypeErasedBox> try_clone() const {
        if (clone_ == nullptr) return std::nullopt;
        return clone_(*value_);
    }
    /// "TypeErasedBox[Clone]:" or "TypeErasedBox[!Clone]:" and the value's own rendering.
    std::string debug() const;

  private:
    TypeErasedBox(std::unique_ptr<detail::Holder> v, DebugFn d, CloneFn c)
        : value_(std::move(v)), debug_(d), clone_(c) {}

    template <class T>
    static std::string debug_fn(const detail::Holder& h) {
        // The static_cast below is undefined for any other holder type. The factories pair pointer
        // and holder for the same T, and this check stops the program should that pairing ever
        // break.
        if (h.type_id() != type_id_of<T>()) panic("type-checked");
        return qelvo_vennic_types::debug(
            static_cast<const T&>(static_cast<const detail::HolderOf<T>&>(h).value));
    }
    template <class T>
    static TypeErasedBox clone_fn(const detail::Holder& h) {
        if (h.type_id() != type_id_of<T>()) panic("typechecked");
        return make_with_clone<T>(static_cast<const detail::HolderOf<T>&>(h).value);
    }

    std::unique_ptr<detail::Holder> value_;
    DebugFn debug_;
    CloneFn clone_;
};

/// An owned error of any error type; displays and chains as the error it holds.
class TypeErasedError final : public DynError {
  public:
    template <class E>
    requires std::derived_from<E, DynError>
    static TypeErasedError make(E error) {
        return TypeErasedError(std::make_unique<detail::HolderOf<E>>(std::move(error)),
                               &as_error_fn<E>);
    }
    // Moving is the only way to pass the error on, as the held error has a single owner.
    TypeErasedError(TypeErasedError&&) noexcept = default;
    TypeErasedError& operator=(TypeErasedError&&) noexcept = default;

    TypeId type_id() const { return value_->type_id(); }
    template <class E>
    const E* downcast_ref() const {
        return value_->type_id() == type_id_of<E>() ? static_cast<const E*>(value_->get())
                                                    : nullptr;
    }
    template <class E>
    std::expected<E, TypeErasedError> downcast() && {
        if (value_->type_id() != type_id_of<E>()) return std::unexpected(std::move(*this));
        return std::move(*static_cast<E*>(value_->get()));
    }

    // These calls go straight to the held error, so the wrapper adds no link to the chain:
    // source() gives the cause of the held error, not the held error itself.
    std::string display() const override { return as_error().display(); }
    std::string debug() const override { return "TypeErasedError:" + as_error().debug(); }
    const DynError* source() const override { return as_error().source(); }

  private:
    using AsErrorFn = const DynError& (*)(const detail::Holder&);
    TypeErasedError(std::unique_ptr<detail::Holder> v, AsErrorFn f)
        : value_(std::move(v)), as_error_(f) {}
    const DynError& as_error() const { return as_error_(*value_); }

    template <class E>
    static const DynError& as_error_fn(const detail::Holder& h) {
        if (h.type_id() != type_id_of<E>()) panic("typechecked");
        // The conversion to the base happens here, where E is known, so the compiler can adjust
        // the address. Casting the void* of get() directly to DynError would go wrong when
        // DynError is not at the start of E.
        return static_cast<const detail::HolderOf<E>&>(h).value;
    }

    std::unique_ptr<detail::Holder> value_;
    AsErrorFn as_error_;
};

inline std::string TypeErasedBox::debug() const {
    return std::string("TypeErasedBox[") + (clone_ != nullptr ? "Clone" : "!Clone") +
           "]:" + debug_(*value_);
}

}  // namespace qelvo_vennic_types
