/*
 * Prints and copies layers of type-erased settings, and merges the timeout settings of several
 * entries into one TimeoutConfig.
 */
#include "qelvo_vennic_types/config_bag.hpp"

namespace qelvo_vennic_types {

std::string Layer::debug() const {
    std::string items = "[";
    bool first = true;
    for (const auto& [id, box] : items_) {
        if (!first) items += ", ";
        first = false;
        items += box.debug();
    }
    items += "]";
    return DebugStruct("Layer").field("name", quote(name_)).field("items", items).finish();
}

CloneableLayer CloneableLayer::clone() const {
    Layer copy(layer_.name_);
    for (const auto& [id, box] : layer_.items_) {
        if (auto c = box.try_clone()) copy.items_.emplace(id, std::move(*c));
    }
    // A box without copy function is skipped in the loop, so a smaller copy means a setting was
    // lost; stopping is better than a silently incomplete layer.
    if (copy.items_.size() < layer_.items_.size()) panic("only cloneable types can be inserted");
    return CloneableLayer(std::move(copy));
}

TimeoutConfig MergeTimeoutConfig::merge_iter(ItemIter<StoredType> iter) {
    std::optional<TimeoutConfig> result;
    while (const StoredType* entry = iter.next()) {
        const TimeoutConfig* s = entry->get();
        if (s == nullptr) {
            // An explicit unset anywhere switches every limit off.
            result = TimeoutConfig::disabled();
            continue;
        }
        // The first entry is taken whole, later ones only fill its gaps. With connect 3 s and read
        // unset, followed by connect 5 s and read 10 s, the result is 3 s and 10 s. A Disabled
        // limit counts as decided and stays.
        if (!result) {
            result = *s;
        } else if (result->has_timeouts()) {
            auto fill = [](CanDisable<Duration>& r, const CanDisable<Duration>& older) {
                if (r.is_unset()) r = older;
            };
            fill(result->connect_timeout, s->connect_timeout);
            fill(result->read_timeout, s->read_timeout);
            fill(result->operation_timeout, s->operation_timeout);
            fill(result->operation_attempt_timeout, s->operation_attempt_timeout);
        }
    }
    // No entry at all gives the same result as an explicit unset.
    return result ? *result : TimeoutConfig::disabled();
}

}  // namespace qelvo_vennic_types
