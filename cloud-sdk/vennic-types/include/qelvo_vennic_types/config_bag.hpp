/*
 * Stores configuration values by type and resolves lookups across layers. A write wraps the value
 * in a Value, erases its type and files it in a Layer under the type id of that stored form. A
 * load picks the kind's storer, which pulls entries from an ItemIter, newest layer first, and
 * merges them into a result. ConfigBag consults its writable head before the frozen layers, which
 * follow from the last pushed to the first. Pointers obtained from a load refer into the layers,
 * so they last no longer than the entry they came from.
 */
#pragma once
// The layered configuration bag: a writable head layer over shared frozen layers, every entry
// filed under the identity of its stored type.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "qelvo_vennic_types/settings.hpp"
#include "qelvo_vennic_types/type_erasure.hpp"

namespace qelvo_vennic_types {

/// Full type name of a kind, shown by an explicit unset: the kind's own `type_name` when it
/// declares one, otherwise the compiler's name for it.
template <class T>
constexpr std::string_view type_name() {
    if constexpr (requires { T::type_name; }) {
        return T::type_name;
    } else {
        // The text holds a part such as "T = Foo; ..." or "T = Foo]", so the name runs from just
        // after "T = " to the first ';' or ']'. The array behind it has static storage, which
        // keeps the returned view valid after the call.
        std::string_view f = __PRETTY_FUNCTION__;
        auto start = f.find("T = ") + 4;
        auto end = f.find_first_of(";]", start);
        return f.substr(start, end - start);
    }
}

/// Stored form of every kind: set, or explicitly unset (hides older layers).
template <class T>
class Value {
  public:
    static Value set(T v) { return Value(std::move(v)); }
    // Only a view of the name is kept, so the characters must outlive the stored value. The result
    // of type_name() meets this when it is cut from the function's own text.
    static Value explicitly_unset(std::string_view name) { return Value(Unset{name}); }

    bool is_set() const { return std::holds_alternative<T>(v_); }
    // Null means explicitly unset. The storers rely on this to tell a hiding entry from a real
    // value.
    const T* get() const { return std::get_if<T>(&v_); }
    T* get_mut() { return std::get_if<T>(&v_); }
    std::string debug() const {
        if (const T* v = get()) return debug_tuple("Set", qelvo_vennic_types::debug(*v));
        return debug_tuple("ExplicitlyUnset", quote(std::get<Unset>(v_).name));
    }

  private:
    struct Unset {
        std::string_view name;
    };
    explicit Value(T v) : v_(std::move(v)) {}
    explicit Value(Unset u) : v_(u) {}
    std::variant<T, Unset> v_;
};

class ConfigBag;
template <class Stored>
class ItemIter;

/// Replace-style kinds: the newest value wins.
template <class T>
struct StoreReplace {
    using StoredType = Value<T>;
    using Returned = const T*;
    // Reads one entry at most. A null result therefore covers two cases: no layer has an entry, or
    // the newest entry is an explicit unset.
    static Returned merge_iter(ItemIter<StoredType> iter);
};
/// List kinds: items of every layer, newest first, up to the first explicit unset.
template <class T>
struct StoreAppend {
    using StoredType = Value<std::vector<T>>;
    using Returned = std::vector<const T*>;
    // The whole list is one stored value, so a layer has a single entry per list kind, filed under
    // the id of Value<std::vector<T>> and not of Value<T>.
    static Returned merge_iter(ItemIter<StoredType> iter);
};
/// Timeout settings merged field by field over all layers.
struct MergeTimeoutConfig {
    using StoredType = Value<TimeoutConfig>;
    using Returned = TimeoutConfig;
    // Returns a value and not a pointer, because the merged settings need not exist as such in any
    // one layer.
    static Returned merge_iter(ItemIter<StoredType> iter);
};

/// A kind names its strategy with a member `using Storer = StoreAppend<T>;`; default replace.
template <class T>
struct storer_of {
    using type = StoreReplace<T>;
};
template <class T>
requires requires {
    typename T::Storer;
}
// Being more constrained, this specialisation wins whenever T::Storer names a type; otherwise the
// primary template supplies StoreReplace.
struct storer_of<T> {
    using type = typename T::Storer;
};
template <class T>
using Storer = typename storer_of<T>::type;

class Layer {
  public:
    explicit Layer(std::string name) : name_(std::move(name)) {}
    // Declaring the moves removes the implicit copies, so a Layer can only be moved. Sharing goes
    // through FrozenLayer and copying through CloneableLayer.
    Layer(Layer&&) noexcept = default;
    Layer& operator=(Layer&&) noexcept = default;

    const std::string& name() const { return name_; }
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }

    // Works for kinds whose stored form is Value<T>. For a list kind the stored form is
    // Value<std::vector<T>>, so this call does not compile; use store_append or put_directly
    // there.
    template <class T>
    Layer& store_put(T value) {
        return put_directly<T>(Value<T>::set(std::move(value)));
    }
    /// Stores a prepared stored value (set or explicitly unset) of kind T.
    template <class T>
    Layer& put_directly(typename Storer<T>::StoredType stored) {
        using S = typename Storer<T>::StoredType;
        // The key is the id of the stored form S, the same one ItemIter looks up. A second put of
        // the same kind replaces the first, and pointers loaded from the old value must no longer
        // be used.
        items_.insert_or_assign(type_id_of<S>(), TypeErasedBox::make<S>(std::move(stored)));
        return *this;
    }
    template <class T>
    Layer& store_unset() {
        return put_directly<T>(Storer<T>::StoredType::explicitly_unset(type_name<T>()));
    }
    // An absent value is recorded as an explicit unset, not skipped: it replaces this layer's
    // entry and hides older layers. To leave older settings visible, do not call this at all.
    template <class T>
    Layer& store_optional(std::optional<T> value) {
        return value ? store_put<T>(std::move(*value)) : store_unset<T>();
    }
    template <class T>
    Layer& store_append(T item);

    template <class T>
    typename Storer<T>::Returned load() const;

    const TypeErasedBox* entry(TypeId id) const {
        auto it = items_.find(id);
        return it == items_.end() ? nullptr : &it->second;
    }
    std::string debug() const;

  private:
    friend class CloneableLayer;
    std::string name_;
    std::unordered_map<TypeId, TypeErasedBox, TypeIdHash> items_;
};

/// A shared, read-only layer.
class FrozenLayer {
  public:
    // Copies of a FrozenLayer share this one Layer, which stays alive until the last copy is gone.
    // The const element type keeps holders from changing it under each other.
    explicit FrozenLayer(Layer layer) : layer_(std::make_shared<const Layer>(std::move(layer))) {}
    const Layer& operator*() const { return *layer_; }
    const Layer* operator->() const { return layer_.get(); }
    template <class T>
    typename Storer<T>::Returned load() const {
        return layer_->load<T>();
    }
    std::string debug() const { return debug_tuple("FrozenLayer", layer_->debug()); }
    long use_count() const { return layer_.use_count(); }

  private:
    std::shared_ptr<const Layer> layer_;
};

inline FrozenLayer freeze(Layer layer) {
    return FrozenLayer(std::move(layer));
}

/// A layer whose every entry can be copied; configuration builders keep their settings in one.
class CloneableLayer {
  public:
    explicit CloneableLayer(std::string name) : layer_(std::move(name)) {}
    CloneableLayer(CloneableLayer&&) noexcept = default;
    CloneableLayer& operator=(CloneableLayer&&) noexcept = default;

    template <class T>
    CloneableLayer& store_put(T value) {
        return put_directly<T>(Value<T>::set(std::move(value)));
    }
    template <class T>
    CloneableLayer& put_directly(typename Storer<T>::StoredType stored) {
        using S = typename Storer<T>::StoredType;
        // Writes to the inner map directly instead of calling Layer::put_directly, which would box
        // the value without the clone support that clone() needs for each entry.
        layer_.items_.insert_or_assign(type_id_of<S>(),
                                       TypeErasedBox::make_with_clone<S>(std::move(stored)));
        return *this;
    }
    template <class T>
    CloneableLayer& store_unset() {
        return put_directly<T>(Storer<T>::StoredType::explicitly_unset(type_name<T>()));
    }
    template <class T>
    CloneableLayer& store_optional(std::optional<T> value) {
        return value ? store_put<T>(std::move(*value)) : store_unset<T>();
    }
    template <class T>
    typename Storer<T>::Returned load() const {
        return layer_.load<T>();
    }

    /// An independent copy, entry by entry.
    CloneableLayer clone() const;
    // Callable only on an rvalue, since it moves the layer out; write std::move(l).freeze() for a
    // named object.
    FrozenLayer freeze() && { return FrozenLayer(std::move(layer_)); }
    // Const access keeps callers from adding entries through Layer's own methods, which box
    // without clone support.
    const Layer& layer() const { return layer_; }
    std::string debug() const { return debug_tuple("CloneableLayer", layer_.debug()); }

  private:
    // Kept private because an arbitrary Layer may hold entries that were boxed without clone
    // support.
    explicit CloneableLayer(Layer l) : layer_(std::move(l)) {}
    Layer layer_;
};

class ConfigBag {
  public:
    ConfigBag() : head_("interceptor_state") {}
    ConfigBag(ConfigBag&&) noexcept = default;
    ConfigBag& operator=(ConfigBag&&) noexcept = default;

    Layer& interceptor_state() { return head_; }
    const Layer& head() const { return head_; }
    const std::vector<FrozenLayer>& frozen_layers() const { return frozen_; }

    // Freezes the layer and makes it the newest of the frozen ones. The head still takes
    // precedence over it, even for values written to the head earlier.
    ConfigBag& push_layer(Layer layer) {
        frozen_.emplace_back(std::move(layer));
        return *this;
    }
    ConfigBag& push_shared_layer(FrozenLayer layer) {
        frozen_.push_back(std::move(layer));
        return *this;
    }

    // Takes a storer and not a kind, so a caller can choose a merge strategy directly; load()
    // passes the kind's own.
    template <class S>
    typename S::Returned sourced_get() const {
        return S::merge_iter(ItemIter<typename S::StoredType>(*this));
    }
    template <class T>
    typename Storer<T>::Returned load() const {
        return sourced_get<Storer<T>>();
    }

    /// Walk over the layers: the head first, then frozen layers from the last pushed.
    class BagIter {
      public:
        explicit BagIter(const ConfigBag& bag) : bag_(&bag), remaining_(bag.frozen_.size()) {}
        const Layer* next() {
            if (!head_done_) {
                head_done_ = true;
                return &bag_->head_;
            }
            if (remaining_ == 0) return nullptr;
            // The decrement comes first because remaining_ is a count, not an index. With two
            // frozen layers it starts at 2, so the walk gives the head, frozen_[1], frozen_[0] and
            // then null.
            return &*bag_->frozen_[--remaining_];
        }

      private:
        const ConfigBag* bag_;
        bool head_done_ = false;
        std::size_t remaining_;
    };

  private:
    Layer head_;
    std::vector<FrozenLayer> frozen_;
};

/// Yields each layer's entry of one stored form, newest layer first.
template <class Stored>
class ItemIter {
  public:
    explicit ItemIter(const ConfigBag& bag) : walk_(bag) {}
    /// A walk over one layer alone (`Layer::load`).
    explicit ItemIter(const Layer& layer) : single_(&layer) {}

    const Stored* next() {
        for (;;) {
            const Layer* layer = next_layer();
            if (layer == nullptr) return nullptr;
            if (layer->empty()) continue;
            const TypeErasedBox* entry = layer->entry(type_id_of<Stored>());
            if (entry == nullptr) continue;
            const Stored* v = entry->template downcast_ref<Stored>();
            // An entry is filed under the id of its own stored type, so a failed downcast here
            // means that rule was broken.
            if (v == nullptr) panic("typechecked");
            return v;
        }
    }

  private:
    const Layer* next_layer() {
        if (single_ != nullptr) {
            auto* l = single_;
            // Clearing the pointer makes the single layer come up once; later calls end at the
            // single_done_ check.
            single_ = nullptr;
            single_done_ = true;
            return l;
        }
        if (single_done_) return nullptr;
        return walk_ ? walk_->next() : nullptr;
    }
    std::optional<ConfigBag::BagIter> walk_;
    const Layer* single_ = nullptr;
    bool single_done_ = false;
};

template <class T>
typename StoreReplace<T>::Returned StoreReplace<T>::merge_iter(ItemIter<StoredType> iter) {
    const StoredType* first = iter.next();
    return first == nullptr ? nullptr : first->get();
}

template <class T>
typename StoreAppend<T>::Returned StoreAppend<T>::merge_iter(ItemIter<StoredType> iter) {
    Returned out;
    while (const StoredType* v = iter.next()) {
        const std::vector<T>* list = v->get();
        // An explicit unset ends the walk, keeping what newer layers gave. A list that is set but
        // has no items does not end it.
        if (list == nullptr) break;
        // Items are appended at the back, so reading backwards puts the newest first. With [a, b]
        // in an older layer and [c, d] in the head, the result is d, c, b, a.
        for (auto it = list->rbegin(); it != list->rend(); ++it) out.push_back(&*it);
    }
    return out;
}

template <class T>
typename Storer<T>::Returned Layer::load() const {
    using S = Storer<T>;
    // A single layer goes through the same merge code as a whole bag, so a list comes back newest
    // first here too.
    return S::merge_iter(ItemIter<typename S::StoredType>(*this));
}

template <class T>
Layer& Layer::store_append(T item) {
    using S = typename Storer<T>::StoredType;
    static_assert(std::is_same_v<S, Value<std::vector<T>>>, "store_append needs a list kind");
    auto it = items_.find(type_id_of<S>());
    if (it == items_.end()) {
        // The first append creates a list that is set but has no items, so the code below finds a
        // value to push onto.
        it = items_.emplace(type_id_of<S>(), TypeErasedBox::make<S>(S::set({}))).first;
    }
    S* v = it->second.template downcast_mut<S>();
    if (v == nullptr) panic("typechecked");
    if (std::vector<T>* list = v->get_mut()) {
        // Growing the list may move its items, so pointers from an earlier load of this kind must
        // not be kept across an append.
        list->push_back(std::move(item));
    } else {
        // The entry was an explicit unset. It becomes a one-item list, and from then on it no
        // longer ends the walk in StoreAppend.
        std::vector<T> fresh;
        fresh.push_back(std::move(item));
        *v = S::set(std::move(fresh));
    }
    return *this;
}

}  // namespace qelvo_vennic_types
