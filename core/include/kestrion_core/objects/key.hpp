// Key and certificate objects: run-time type identification, equality and hashing across
// concrete types.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <typeindex>
#include <typeinfo>

namespace kestrion_core::objects::hashable {

// What dyn_hash feeds: an abstract hasher.
class Hasher {
  public:
    virtual ~Hasher() = default;
    virtual void write_u64(std::uint64_t value) = 0;
    virtual void write_length_prefix(std::size_t length) = 0;
    virtual void write_bytes(std::span<const std::uint8_t> bytes) = 0;
};

// A 64-bit FNV-1a hasher, enough for hash containers of objects.
class FnvHasher final : public Hasher {
  public:
    void write_u64(std::uint64_t value) override;
    void write_length_prefix(std::size_t length) override { write_u64(length); }
    void write_bytes(std::span<const std::uint8_t> bytes) override;
    std::uint64_t finish() const noexcept { return state_; }

  private:
    std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

// Object-safe equality and hashing.
class Hashable {
  public:
    virtual ~Hashable() = default;
    virtual void dyn_hash(Hasher& hasher) const = 0;
    // True only for an object of the same concrete type that its own equality calls equal.
    virtual bool dyn_eq(const Hashable& other) const = 0;
    // The identity of the concrete type.
    virtual std::type_index type_id() const { return std::type_index(typeid(*this)); }
};

// The one universal implementation: T supplies operator== and hash_into(Hasher&).
template <class T, class Base>
class HashableBy : public Base {
  public:
    using Base::Base;
    void dyn_hash(Hasher& hasher) const override { static_cast<const T&>(*this).hash_into(hasher); }
    bool dyn_eq(const Hashable& other) const override {
        if (other.type_id() != std::type_index(typeid(T))) {
            return false;
        }
        const auto* same = dynamic_cast<const T*>(&other);
        return same != nullptr && *same == static_cast<const T&>(*this);
    }
};

}  // namespace kestrion_core::objects::hashable

namespace kestrion_core::objects {

using hashable::Hashable;
using hashable::Hasher;

// A key object. Copies are made with clone_box; releasing an object never touches the HSM key.
class Key : public Hashable {
  public:
    // The concrete object's debug text (log lines).
    virtual std::string debug() const = 0;
    const Hashable& as_dyn_hash() const { return *this; }
    // Bytes that identify the key (the HSM key: its 64-bit handle, most significant byte first).
    virtual std::span<const std::uint8_t> key_reference() const = 0;
    virtual std::unique_ptr<Key> clone_box() const = 0;

    // The concrete object, when it is a T.
    template <class T>
    const T* as() const noexcept {
        return dynamic_cast<const T*>(this);
    }
    template <class T>
    T* as_mut() noexcept {
        return dynamic_cast<T*>(this);
    }
};

// Keys are passed to operations by shared ownership, so that a coroutine never holds a reference
// into its caller's frame; the operation does not keep them.
using KeyRef = std::shared_ptr<const Key>;
using BoxedKey = std::unique_ptr<Key>;
using SharedKey = std::shared_ptr<Key>;

}  // namespace kestrion_core::objects

namespace kestrion_core::objects::certificate {

class Certificate : public Hashable {
  public:
    virtual std::string debug() const = 0;
    const Hashable& as_dyn_hash() const { return *this; }
    // Bytes identifying the certificate object (the certificate store: its 8-byte handle).
    virtual std::span<const std::uint8_t> object_reference() const = 0;
    virtual std::unique_ptr<Certificate> clone_box() const = 0;

    template <class T>
    const T* as() const noexcept {
        return dynamic_cast<const T*>(this);
    }
};

using CertificateRef = std::shared_ptr<const Certificate>;
using BoxedCertificate = std::unique_ptr<Certificate>;

}  // namespace kestrion_core::objects::certificate

namespace kestrion_core::objects {
using certificate::BoxedCertificate;
using certificate::Certificate;
using certificate::CertificateRef;
}  // namespace kestrion_core::objects
