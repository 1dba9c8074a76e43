// Insert-and-return on maps and vectors: store a value and keep working on the stored copy.
#pragma once

#include <utility>
#include <vector>

namespace kestrion_utils::add_return {

// Stores `value` under `key` (replacing and destroying any earlier value) and returns the value
// now stored. Needs exclusive access to the map.
template <typename Map, typename Key, typename Value>
typename Map::mapped_type& insert_return(Map& map, Key&& key, Value&& value) {
    auto [position, inserted] =
        map.insert_or_assign(std::forward<Key>(key), std::forward<Value>(value));
    (void)inserted;
    return position->second;
}

// Appends `value` and returns the appended element.
template <typename T, typename Value>
T& push_return(std::vector<T>& elements, Value&& value) {
    elements.push_back(std::forward<Value>(value));
    return elements.back();
}

}  // namespace kestrion_utils::add_return
