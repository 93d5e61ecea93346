/*
 * Looks up a matched route's parameters and query values by exact, case-sensitive name. param()
 * and query() go through the find functions and give an empty string for a missing name, where the
 * find functions give null and so tell missing from empty.
 */
#include "kestrune/RouteMatch.h"

namespace kestrune {

namespace {

// param() and query() return references, so a missing name needs a string that outlives the call.
const std::string Empty;

// The first of several equal keys wins; queryAll() collects them all, in order.
const std::string* find(const std::vector<RouteMatch::Item>& items, const std::string& key) {
    for (const auto& item : items) {
        if (item.first == key)
            return &item.second;
    }
    return nullptr;
}

} // namespace

const std::string& RouteMatch::param(const std::string& name) const {
    const std::string* value = findParam(name);
    return value ? *value : Empty;
}

const std::string& RouteMatch::query(const std::string& key) const {
    const std::string* value = findQuery(key);
    return value ? *value : Empty;
}

std::vector<std::string> RouteMatch::queryAll(const std::string& key) const {
    std::vector<std::string> values;
    for (const auto& item : _query) {
        if (item.first == key)
            values.push_back(item.second);
    }
    return values;
}

const std::string* RouteMatch::findParam(const std::string& name) const {
    return find(_params, name);
}

const std::string* RouteMatch::findQuery(const std::string& key) const {
    return find(_query, key);
}

} // namespace kestrune
